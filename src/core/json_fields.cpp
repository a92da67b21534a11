#include "core/json_fields.h"

#include <charconv>
#include <fmt/format.h>

#include "core/json_writer.h"

namespace varnak {

namespace {

// The type error for a value of the tree: its JSON type, and the literal of
// a number that is not an int64 integer.
Status TypeError(std::string_view form, std::string_view key, const JsonValue& v, std::string_view want) {
  std::string what = JsonTypeName(v);
  if (v.type == JsonValue::Type::kNumber) what = "number " + v.text;
  return Status::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, form, key, want));
}

// The error for a number literal that does not fit the field.
Status NumberTypeError(std::string_view form, std::string_view key, std::string_view literal, bool isInt,
                       std::string_view want) {
  const std::string what = isInt ? "number" : fmt::format("number {}", literal);
  return Status::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, form, key, want));
}

bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// A uint64 from a JSON number: an int64 that is not negative, or a larger
// integer literal.
bool UintFromNumber(bool isInt, int64_t integer, std::string_view literal, uint64_t* out) {
  if (isInt) {
    if (integer < 0) return false;
    *out = static_cast<uint64_t>(integer);
    return true;
  }
  if (literal.empty() || literal[0] == '-' || literal.find_first_of(".eE") != std::string_view::npos) return false;
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), *out);
  return res.ec == std::errc() && res.ptr == literal.data() + literal.size();
}

// ---------------------------------------------------------------------------
// Scalar fields (Int, Uint, String, Bool)

// The JSON kinds of value a scalar field may take.
enum class ScalarKind { kNumber, kString, kBool, kOther };

// A number as read: its literal (empty for an integer of the tree), and
// whether it is an int64 integer (integer then holds its value).
struct NumberRead {
  std::string_view literal;
  bool isInt = false;
  int64_t integer = 0;
};

// The reading rule of each field type, the one place it is written: the JSON
// kind the field takes, the type named in its errors and, for numbers, which
// literals fit (a number that does not fit is a type error showing its
// literal, unless it is an int64 integer).
template <typename T>
struct FieldRule;

template <>
struct FieldRule<int64_t> {
  static constexpr ScalarKind kKind = ScalarKind::kNumber;
  static constexpr std::string_view kWant = "int64";
  // Only an integer literal within int64: "1.0", "1e3" and out-of-range
  // literals do not fit.
  static bool Fit(const NumberRead& n, int64_t* out) {
    if (!n.isInt) return false;
    *out = n.integer;
    return true;
  }
};

template <>
struct FieldRule<uint64_t> {
  static constexpr ScalarKind kKind = ScalarKind::kNumber;
  static constexpr std::string_view kWant = "uint64";
  static bool Fit(const NumberRead& n, uint64_t* out) { return UintFromNumber(n.isInt, n.integer, n.literal, out); }
};

template <>
struct FieldRule<std::string> {
  static constexpr ScalarKind kKind = ScalarKind::kString;
  static constexpr std::string_view kWant = "string";
};

template <>
struct FieldRule<bool> {
  static constexpr ScalarKind kKind = ScalarKind::kBool;
  static constexpr std::string_view kWant = "bool";
};

// Where a field's value comes from on the tree path: a node already built
// (and so already checked).
class TreeSource {
 public:
  explicit TreeSource(const JsonValue& v) : v_(v) {}
  Status ReadNullIf(bool* wasNull) {
    *wasNull = v_.is_null();
    return Status::Ok();
  }
  ScalarKind Kind() const {
    switch (v_.type) {
      case JsonValue::Type::kInt:
      case JsonValue::Type::kNumber: return ScalarKind::kNumber;
      case JsonValue::Type::kString: return ScalarKind::kString;
      case JsonValue::Type::kBool: return ScalarKind::kBool;
      default: return ScalarKind::kOther;
    }
  }
  // The node is whole, so the error shows a number's literal whatever the
  // field's type.
  Status WrongKind(std::string_view form, std::string_view key, std::string_view want) const {
    return TypeError(form, key, v_, want);
  }
  Status Read(NumberRead* n) const {
    n->literal = v_.text;
    n->isInt = v_.type == JsonValue::Type::kInt;
    n->integer = v_.integer;
    return Status::Ok();
  }
  Status Read(std::string* out) const {
    *out = v_.text;
    return Status::Ok();
  }
  Status Read(bool* out) const {
    *out = v_.boolean;
    return Status::Ok();
  }

 private:
  const JsonValue& v_;
};

// Where a field's value comes from on the cursor path: the cursor's next
// value, refused at its first byte when of another kind.
class CursorSource {
 public:
  explicit CursorSource(JsonCursor& c) : c_(c) {}
  Status ReadNullIf(bool* wasNull) { return c_.ReadNullIf(wasNull); }
  ScalarKind Kind() {
    const char first = c_.Peek();
    if (StartsNumber(first)) return ScalarKind::kNumber;
    if (first == '"') return ScalarKind::kString;
    if (first == 't' || first == 'f') return ScalarKind::kBool;
    return ScalarKind::kOther;
  }
  // Only the first byte is known: the error names the JSON type, never a
  // number's literal.
  Status WrongKind(std::string_view form, std::string_view key, std::string_view want) {
    return FieldTypeError(c_, form, key, want);
  }
  Status Read(NumberRead* n) { return c_.ReadNumber(&n->literal, &n->isInt, &n->integer); }
  Status Read(std::string* out) { return ReadStringCharged(c_, out); }
  Status Read(bool* out) { return c_.ReadBool(out); }

 private:
  JsonCursor& c_;
};

// Reads one scalar field from either source by the rule for T. A null marks
// the field absent and leaves it unchanged. A value of another kind, or a
// number that does not fit, is a type error: the field and its presence stay
// as they were. A value that reads is stored and marks the field present.
// Syntax and budget errors are the cursor's, returned as they come.
template <typename T, typename Source>
Status ReadScalar(Source& src, std::string_view form, std::string_view key, T* out, bool* present) {
  using Rule = FieldRule<T>;
  bool wasNull = false;
  if (Status st = src.ReadNullIf(&wasNull); !st) return st;
  if (wasNull) {
    if (present) *present = false;
    return Status::Ok();
  }
  if (src.Kind() != Rule::kKind) return src.WrongKind(form, key, Rule::kWant);
  if constexpr (Rule::kKind == ScalarKind::kNumber) {
    NumberRead n;
    if (Status st = src.Read(&n); !st) return st;
    if (!Rule::Fit(n, out)) return NumberTypeError(form, key, n.literal, n.isInt, Rule::kWant);
  } else {
    if (Status st = src.Read(out); !st) return st;
  }
  if (present) *present = true;
  return Status::Ok();
}

}  // namespace

Status FieldTypeError(JsonCursor& c, std::string_view form, std::string_view key, std::string_view want) {
  return Status::Error(
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", c.PeekTypeName(), form, key, want));
}

template <typename T>
FieldReader& FieldReader::Scalar(std::string_view key, T* out, bool* present) {
  std::string k(key);
  fields_.push_back({k,
                     [this, k, out, present](const JsonValue& v) {
                       TreeSource src(v);
                       return ReadScalar(src, form_, k, out, present);
                     },
                     [this, k, out, present](JsonCursor& c) {
                       CursorSource src(c);
                       return ReadScalar(src, form_, k, out, present);
                     }});
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int64_t* out, bool* present) { return Scalar(key, out, present); }

FieldReader& FieldReader::Uint(std::string_view key, uint64_t* out, bool* present) {
  return Scalar(key, out, present);
}

FieldReader& FieldReader::String(std::string_view key, std::string* out, bool* present) {
  return Scalar(key, out, present);
}

FieldReader& FieldReader::Bool(std::string_view key, bool* out, bool* present) { return Scalar(key, out, present); }

FieldReader& FieldReader::Custom(std::string_view key, std::function<Status(const JsonValue&)> handler) {
  fields_.push_back({std::string(key), std::move(handler), nullptr});
  return *this;
}

FieldReader& FieldReader::Stream(std::string_view key, std::function<Status(JsonCursor&)> handler) {
  fields_.push_back({std::string(key), nullptr, std::move(handler)});
  return *this;
}

const FieldReader::Field* FieldReader::Match(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

Status FieldReader::Read(const JsonValue& v) const {
  if (v.is_null()) return Status::Ok();
  if (v.type != JsonValue::Type::kObject) {
    return Status::Error(fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(v), form_));
  }
  // Every member in text order is applied to the field it names, so a later
  // duplicate overwrites an earlier one. The first type error fails the whole
  // text, but reading goes on as a decoder would.
  Status first_error;
  for (const auto& [key, value] : v.members) {
    const Field* match = Match(key);
    if (!match || !match->apply) continue;
    Status st = match->apply(value);
    if (!st && first_error.ok()) first_error = st;
  }
  return first_error;
}

Status FieldReader::Read(JsonCursor& c) const {
  bool wasNull = false;
  if (Status st = c.ReadNullIf(&wasNull); !st || wasNull) return st;
  if (c.Peek() != '{') {
    Status wrongType =
        Status::Error(fmt::format("json: cannot unmarshal {} into value of type {}", c.PeekTypeName(), form_));
    if (Status syntax = c.Skip(); !syntax) return syntax;
    return wrongType;
  }
  // Members are applied in text order, so a later duplicate overwrites an
  // earlier one. After the first type error nothing more is built: the rest
  // of the text is only checked.
  Status first_error;
  Status st = c.ReadObject([&](std::string_view key) -> Status {
    const Field* match = first_error.ok() ? Match(key) : nullptr;
    if (!match) return c.Skip();
    const size_t start = c.Position();
    Status applied;
    if (match->stream) {
      applied = match->stream(c);
    } else {
      JsonValue v;
      applied = c.ReadValue(&v);
      if (applied) applied = match->apply(v);
    }
    if (applied || c.Failed()) return applied;
    first_error = applied;
    c.Rewind(start);
    return c.Skip();
  });
  if (!st) return st;
  return first_error;
}

bool TryCanonicalInt(JsonCursor& c, std::string_view key, int64_t* out, bool* exact) {
  if (!c.TryLiteral(key)) return false;
  const size_t at = c.Position();
  if (!StartsNumber(c.Peek())) return false;
  if (c.Position() != at) *exact = false;
  std::string_view literal;
  bool isInt = false;
  if (!c.ReadNumber(&literal, &isInt, out).ok() || !isInt) return false;
  // The number grammar leaves one integer spelling besides the writer's.
  if (literal == "-0") *exact = false;
  return true;
}

bool TryCanonicalString(JsonCursor& c, std::string_view key, std::string* out, bool* exact) {
  if (!c.TryLiteral(key)) return false;
  const size_t at = c.Position();
  if (c.Peek() != '"') return false;
  if (c.Position() != at) *exact = false;
  return ReadStringExact(c, out, exact).ok();
}

Status ReadStringExact(JsonCursor& c, std::string* out, bool* exact) {
  const size_t at = c.Position();
  if (Status st = ReadStringCharged(c, out); !st) return st;
  // Every escape is longer than what it stands for and every byte the reader
  // replaces is not plain, so a plain value as long as its bytes in the text
  // was read from exactly those bytes.
  if (c.Position() - at != out->size() + 2 || !IsPlainJsonText(*out)) *exact = false;
  return Status::Ok();
}

Status ReadStringCharged(JsonCursor& c, std::string* out) {
  if (Status st = c.ReadString(out); !st) return st;
  if (out->size() > JsonCursor::kSmallString && !c.Charge(out->size())) return c.Failure();
  return Status::Ok();
}

}  // namespace varnak
