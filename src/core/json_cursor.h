// JsonCursor: the streaming reader under every JSON decoder of the system.
// It checks the syntax as it goes, decodes strings (bytes that are not valid
// UTF-8 become U+FFFD) and counts what a decoder keeps against a memory
// budget. The value tree is in core/json_value.h; the field-mapping rules
// (FieldReader) and the canonical-form readers are in core/json_fields.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace varnak {

struct JsonValue;  // core/json_value.h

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
  // A string of at most this many bytes is kept inside std::string (no
  // allocation): decoders charge a string's bytes only above it.
  static constexpr size_t kSmallString = 15;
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

}  // namespace varnak
