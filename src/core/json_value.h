// The JSON value tree: JsonValue, built whole by ParseJson for readers that
// look values up by key (request bodies, files the tools read). Decoders of
// typed records read through a cursor instead (DecodeJson below, JsonCursor in
// core/json_cursor.h); the field-mapping rules are in core/json_fields.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_cursor.h"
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

// Reads one whole value of text with read (allow_trailing: bytes after the
// first value are ignored), within the decode budget for the text's size.
Status DecodeJson(std::string_view text, bool allow_trailing, const std::function<Status(JsonCursor&)>& read);

// ASCII letters to lower case; every other byte unchanged.
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The key match of Find and FieldReader (and of HTTP header names): equal
// regardless of ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace varnak
