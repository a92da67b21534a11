// Strict JSON reading with the system's field-mapping rules:
//  - object keys are matched regardless of ASCII letter case (an exact match is
//    preferred); keys a form does not know are ignored; a later duplicate wins;
//  - a null leaves a plain field unchanged and makes an optional field absent;
//  - an integer field takes only an integer literal within int64 ("1.0", "1e3",
//    "\"1\"" and out-of-range literals fail the whole text);
//  - a value of the wrong JSON type fails the whole text;
//  - bytes inside a string that are not valid UTF-8 become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

namespace varnak {

struct JsonValue {
  enum class Type { kNull, kBool, kInt, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;
  // The decoded text of a string, or the literal of a number that is not an
  // int64 integer (fraction, exponent or out of range).
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // Declared here and defined where JsonValue is complete: clang with
  // libstdc++ refuses to instantiate the member pair's destructor inside the
  // class it is a member of.
  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  ~JsonValue();

  bool is_null() const { return type == Type::kNull; }
  // The last member whose key matches (exactly, else regardless of case), or null.
  const JsonValue* Find(std::string_view key) const;
};

// Name of a JSON type as error messages show it ("string", "number", ...).
const char* JsonTypeName(const JsonValue& v);

// Parses one JSON value. With allow_trailing, bytes after the first complete
// value are ignored (HTTP bodies); otherwise only white space may follow (files).
// The tree may keep at most memoryBudget bytes: a text from a client or a peer
// passes DecodeBudgetFor(its size), so that a stranger's `[0,0,...]` costs a
// small multiple of its size instead of a node per byte pair.
Status ParseJson(std::string_view text, JsonValue* out, bool allow_trailing = false,
                 size_t memoryBudget = SIZE_MAX);

// The memory a decoder may spend on the records it reads from a text of the
// given size: three times the text plus 1 MiB. Records hold less than twice
// the bytes of their JSON form, so every sound text fits; a text made to
// multiply (thousands of empty objects) is refused when it reaches this.
size_t DecodeBudgetFor(size_t textSize);

// A pull reader over one JSON text, for decoding straight into typed records:
// a value is read where it stands, nothing is built that the record does not
// keep, and a value of the wrong shape is refused at its first byte. Values a
// record does not want are skipped without being built.
//
// Errors are of two kinds. A syntax error (and an exhausted memory budget)
// ends reading: Failed() becomes true and every later call fails. A type
// error (a string where a number belongs) is only returned; the caller may
// go back to the value's start with Rewind and Skip it, so that a syntax error
// further on still wins, as a whole-text check would have it.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, size_t memoryBudget = SIZE_MAX) : s_(text), budget_(memoryBudget) {}

  // The first byte of the next value after white space, or 0 at the end.
  char Peek();
  // Name of the JSON type of the next value ("string", "number", ...).
  const char* PeekTypeName();
  size_t Position() const { return pos_; }
  // Passes over these exact bytes when they stand next (no white space is
  // skipped first); false, and nothing passed, otherwise. For decoders that
  // read the canonical form directly and fall back to the general rules.
  bool TryLiteral(std::string_view bytes) {
    if (failed_ || s_.substr(pos_, bytes.size()) != bytes) return false;
    pos_ += bytes.size();
    return true;
  }
  void Rewind(size_t position) { pos_ = position; }
  bool Failed() const { return failed_; }

  // Reads a null (*wasNull true) or leaves a non-null value in place.
  Status ReadNullIf(bool* wasNull);
  Status ReadString(std::string* out);
  // Reads a number: its literal, and whether it is an int64 integer (*integer
  // then holds its value).
  Status ReadNumber(std::string_view* literal, bool* isInt, int64_t* integer);
  Status ReadBool(bool* out);
  // Calls onMember(key) for each member of an object, in text order; the
  // callback reads or skips the value. A non-null error from it ends the loop.
  Status ReadObject(const std::function<Status(std::string_view key)>& onMember);
  // Calls onItem() for each element of an array; the callback reads the value.
  Status ReadArray(const std::function<Status()>& onItem);
  // Checks and passes over one value, building nothing.
  Status Skip();
  // Builds the next value as a JsonValue (charged to the budget).
  Status ReadValue(JsonValue* out);
  // After the top-level value: only white space may follow.
  Status ExpectEnd();

  // Counts bytes a decoder is about to keep; false (and Failed) once the
  // budget is spent.
  bool Charge(size_t bytes);
  Status BudgetError() const;
  // The syntax or budget error that ended reading (Failed() is true).
  const Status& Failure() const { return failure_; }

 private:
  Status Fail(Status st);
  Status Unexpected(std::string_view context);
  Status EndOfInput();
  Status ParseLiteral(std::string_view word);
  Status ScanNumber(std::string_view* literal);
  Status ParseStringInto(std::string* out);
  Status SkipString();
  Status BuildValue(JsonValue* out, int depth);
  void SkipSpace();
  bool ReadHex4(uint32_t* v);
  size_t Utf8Len(size_t i) const;

  std::string_view s_;
  size_t pos_ = 0;
  size_t budget_;
  bool failed_ = false;
  Status failure_;
};

// Maps the members of an object onto fields. Register fields, then Read.
class FieldReader {
 public:
  explicit FieldReader(std::string form) : form_(std::move(form)) {}
  FieldReader& Int(std::string_view key, int64_t* out, bool* present = nullptr);
  FieldReader& Uint(std::string_view key, uint64_t* out, bool* present = nullptr);
  FieldReader& String(std::string_view key, std::string* out, bool* present = nullptr);
  FieldReader& Bool(std::string_view key, bool* out, bool* present = nullptr);
  // The handler receives the raw value, null included.
  FieldReader& Custom(std::string_view key, std::function<Status(const JsonValue&)> handler);
  // The handler reads the value (null included) from the cursor itself.
  FieldReader& Stream(std::string_view key, std::function<Status(JsonCursor&)> handler);

  // Fails when v is not an object (a top-level null is accepted and changes
  // nothing) or when any known key holds a value of the wrong type.
  Status Read(const JsonValue& v) const;
  // The same rules, reading the next value of the cursor. Unknown members are
  // skipped unbuilt; after the first type error the rest is only checked.
  Status Read(JsonCursor& c) const;

 private:
  struct Field {
    std::string key;
    std::function<Status(const JsonValue&)> apply;
    std::function<Status(JsonCursor&)> stream;
  };
  const Field* Match(std::string_view key) const;
  std::string form_;
  std::vector<Field> fields_;
};

// Reads one whole value of text with read (allow_trailing: bytes after the
// first value are ignored), within the decode budget for the text's size.
Status DecodeJson(std::string_view text, bool allow_trailing, const std::function<Status(JsonCursor&)>& read);

// Reads a string value into out, charging its bytes to the cursor's budget.
Status ReadStringCharged(JsonCursor& c, std::string* out);

// Readers of the form this node writes (keys in the writer's order, no white
// space between members), for records that come by the million: each passes
// over the exact bytes of key (such as ",\"fee\":") and then reads a value of
// the field's type. False when the text departs from that form.
bool TryCanonicalInt(JsonCursor& c, std::string_view key, int64_t* out);
bool TryCanonicalString(JsonCursor& c, std::string_view key, std::string* out);

// Reads the next value into *record with canonical (built on the readers
// above) when the text is in the form this node writes, and otherwise with
// general from the value's start, so the result is always general's. Fields
// the text leaves out keep their values either way.
template <typename Record, typename Canonical, typename General>
Status ReadCanonicalOr(JsonCursor& c, Record* record, Canonical&& canonical, General&& general) {
  c.Peek();
  const size_t start = c.Position();
  {
    Record read = *record;
    if (canonical(read)) {
      *record = std::move(read);
      return Status::Ok();
    }
  }
  // A syntax error ends the reading wherever it is met: general meets the
  // same one at the same byte.
  if (c.Failed()) return c.Failure();
  c.Rewind(start);
  return general();
}

// "json: cannot unmarshal <type> into field <form>.<key> of type <want>" for
// the next value of the cursor.
Status FieldTypeError(JsonCursor& c, std::string_view form, std::string_view key, std::string_view want);

// ASCII letters to lower case; every other byte unchanged.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace varnak
