// Strict JSON reading with the system's field-mapping rules:
//  - object keys are matched regardless of ASCII letter case (an exact match is
//    preferred); keys a form does not know are ignored; a later duplicate wins;
//  - a null leaves a plain field unchanged and makes an optional field absent;
//  - an integer field takes only an integer literal within int64 ("1.0", "1e3",
//    "\"1\"" and out-of-range literals fail the whole text);
//  - a value of the wrong JSON type fails the whole text;
//  - bytes inside a string that are not valid UTF-8 become U+FFFD.
#pragma once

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
Status ParseJson(std::string_view text, JsonValue* out, bool allow_trailing = false);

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

  // Fails when v is not an object (a top-level null is accepted and changes
  // nothing) or when any known key holds a value of the wrong type.
  Status Read(const JsonValue& v) const;

 private:
  struct Field {
    std::string key;
    std::function<Status(const JsonValue&)> apply;
  };
  std::string form_;
  std::vector<Field> fields_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace varnak
