// Strict JSON reading with the system's field-mapping rules:
//  - object keys are matched regardless of ASCII letter case (an exact match is
//    preferred); keys a form does not know are ignored; a later duplicate wins;
//  - a null leaves a plain field unchanged and makes an optional field absent;
//  - an integer field takes only an integer literal within int64 ("1.0", "1e3",
//    "\"1\"" and out-of-range literals fail the whole text);
//  - a value of the wrong JSON type fails the whole text;
//  - bytes inside a string that are not valid UTF-8 become U+FFFD.
//
// These rules are FieldReader's, below; how a value of each field type is read
// is written once, in json_fields.cpp, for both the tree path (Read(const
// JsonValue&)) and the cursor path (Read(JsonCursor&)). The last rule is the
// cursor's (core/json_cursor.h); the key match is EqualFoldAscii
// (core/json_value.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_cursor.h"
#include "core/json_value.h"
#include "core/status.h"

namespace varnak {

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
  // A field read from a built tree (apply) or from the cursor (stream); a
  // field that has only one of them is read only on that path.
  struct Field {
    std::string key;
    std::function<Status(const JsonValue&)> apply;
    std::function<Status(JsonCursor&)> stream;
  };
  // Int, Uint, String and Bool: one field of type T read on both paths by
  // the rule for T (FieldRule<T> in json_fields.cpp).
  template <typename T>
  FieldReader& Scalar(std::string_view key, T* out, bool* present);
  const Field* Match(std::string_view key) const;
  std::string form_;
  std::vector<Field> fields_;
};

// Reads a string value into out, charging its bytes to the cursor's budget.
Status ReadStringCharged(JsonCursor& c, std::string* out);

// Readers of the form this node writes (keys in the writer's order, no white
// space between members), for records that come by the million: each passes
// over the exact bytes of key (such as ",\"fee\":") and then reads a value of
// the field's type. False when the text departs from that form. *exact is
// made false unless the value's bytes in the text are the very bytes the
// writer gives for the value read: no white space before it, no "-0", no
// escape, and only bytes the writer copies as they are.
bool TryCanonicalInt(JsonCursor& c, std::string_view key, int64_t* out, bool* exact);
bool TryCanonicalString(JsonCursor& c, std::string_view key, std::string* out, bool* exact);
// Reads a string value as ReadStringCharged does, with *exact as above.
Status ReadStringExact(JsonCursor& c, std::string* out, bool* exact);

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

}  // namespace varnak
