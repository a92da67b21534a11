/*
 * Looks up members in a JsonValue tree and runs a JsonCursor over a text, either to build such a
 * tree (ParseJson) or to feed a caller's read function (DecodeJson). Both create the cursor with a
 * memory budget and apply the same end-of-text check unless trailing bytes are allowed.
 */
#include "core/json_value.h"

namespace varnak {

JsonValue::~JsonValue() = default;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// An exact match wins even when a folded one comes later; within each kind the last member wins.
const JsonValue* JsonValue::Find(std::string_view key) const {
  const JsonValue* exact = nullptr;
  const JsonValue* folded = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) exact = &v;
    else if (EqualFoldAscii(k, key)) folded = &v;
  }
  return exact ? exact : folded;
}

const char* JsonTypeName(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBool: return "bool";
    case JsonValue::Type::kInt:
    case JsonValue::Type::kNumber: return "number";
    case JsonValue::Type::kString: return "string";
    case JsonValue::Type::kArray: return "array";
    case JsonValue::Type::kObject: return "object";
  }
  return "value";
}

Status ParseJson(std::string_view text, JsonValue* out, bool allow_trailing, size_t memoryBudget) {
  JsonCursor c(text, memoryBudget);
  if (Status st = c.ReadValue(out); !st) return st;
  if (!allow_trailing) return c.ExpectEnd();
  return Status::Ok();
}

// For 1000 bytes of text this gives 3000 + 1048576 = 1051576.
size_t DecodeBudgetFor(size_t textSize) { return 3 * textSize + (1u << 20); }

Status DecodeJson(std::string_view text, bool allow_trailing, const std::function<Status(JsonCursor&)>& read) {
  JsonCursor c(text, DecodeBudgetFor(text.size()));
  const size_t start = c.Position();
  Status st = read(c);
  // The cursor's own failure outranks whatever read returned.
  if (c.Failed()) return c.Failure();
  if (!st) {
    // A type error: the text must still be checked as a whole, since a
    // syntax error anywhere in it is the one reported.
    c.Rewind(start);
    if (Status syntax = c.Skip(); !syntax) return syntax;
  }
  if (!allow_trailing) {
    if (Status end = c.ExpectEnd(); !end) return end;
  }
  // Still holds the type error from read, if there was one, now that the syntax and end checks
  // have passed.
  return st;
}

}  // namespace varnak
