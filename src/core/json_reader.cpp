/*
 * Turns JSON text into a JsonValue tree and copies members of such a tree into variables of the
 * caller. ParseJson drives a recursive-descent Parser whose methods share one position, pos_:
 * success leaves it just past the construct read, and most failures leave it on the byte the error
 * message shows. FieldReader works later, on the finished tree: its registration methods queue one
 * handler per key, and Read runs the matching handler for each member, so fields have to be
 * registered before Read. The parser keeps duplicate keys as they come; Find and Read each settle
 * them by their own rule.
 */
#include "core/json_reader.h"

#include <charconv>
#include <fmt/format.h>

namespace varnak {

JsonValue::~JsonValue() = default;

namespace {

// Bounds the recursion through ParseValue, ParseArray and ParseObject, as each nesting level takes
// native stack. The outermost value has depth 0 and the test is a strict greater-than, so depth
// 10000 still parses and 10001 is refused.
constexpr int kMaxDepth = 10000;

// Holds a view of the text, not a copy, so the text must outlive the parser. The first failed
// Status ends the parse, and whatever was written to the output by then stays there.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Picks the method from the first byte after white space but does not consume it: the chosen
  // method expects pos_ to be on that byte still. Containers receive depth unchanged and add one
  // when they call back for a child. out should be a fresh value, because scalars set only their
  // own fields, and arrays and objects append to what is there.
  Status ParseValue(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return Status::Error("json: exceeded max depth");
    SkipSpace();
    if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
    const char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(out, depth);
      case '[': return ParseArray(out, depth);
      case '"':
        out->type = JsonValue::Type::kString;
        return ParseString(&out->text);
      case 't': return ParseLiteral("true", out, JsonValue::Type::kBool, true);
      case 'f': return ParseLiteral("false", out, JsonValue::Type::kBool, false);
      case 'n': return ParseLiteral("null", out, JsonValue::Type::kNull, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Unexpected("looking for beginning of value");
    }
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  size_t pos() const { return pos_; }
  // Describes the byte at pos_, so callers place pos_ on the offending byte first. At the end of
  // the text there is no byte to show and context is dropped. Bytes outside printable ASCII appear
  // in hex, a line feed as '\x0a', which keeps the message on one line.
  Status Unexpected(std::string_view context) {
    if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("'\\x{:02x}'", c);
    return Status::Error(fmt::format("invalid character {} {}", shown, context));
  }

 private:
  Status ParseLiteral(std::string_view word, JsonValue* out, JsonValue::Type type, bool value) {
    if (s_.substr(pos_, word.size()) != word) {
      // Find the first differing character for the message.
      size_t k = 0;
      while (pos_ + k < s_.size() && k < word.size() && s_[pos_ + k] == word[k]) ++k;
      // With trux three letters match, so pos_ lands on the x and the message expects 'e'. With a
      // text that ends after tru, pos_ reaches the end and Unexpected reports that instead.
      pos_ += k;
      return Unexpected(fmt::format("in literal {} (expecting '{}')", word, word[k < word.size() ? k : 0]));
    }
    pos_ += word.size();
    out->type = type;
    out->boolean = value;
    return Status::Ok();
  }

  // Walks the number grammar by hand and converts only afterwards, because from_chars would take
  // forms that JSON forbids, such as 01. Integers that fit int64 become kInt; all others keep
  // their literal as kNumber, so no digits are lost: 12 is a kInt, while 1.0, 1e3 and
  // 9223372036854775808 stay text.
  Status ParseNumber(JsonValue* out) {
    const size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
    if (s_[pos_] == '0') {
      // A leading zero is the whole integer part. In [01] the 1 stays unread and ParseArray
      // rejects it as a byte after the element.
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return Unexpected("after decimal point in numeric literal");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return Unexpected("in exponent of numeric literal");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (integral) {
      int64_t v = 0;
      auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      // An integer beyond int64 fails here with a range error and falls through to the literal
      // form below, where FieldReader::Uint can still pick it up.
      if (res.ec == std::errc() && res.ptr == lit.data() + lit.size()) {
        out->type = JsonValue::Type::kInt;
        out->integer = v;
        return Status::Ok();
      }
    }
    out->type = JsonValue::Type::kNumber;
    out->text.assign(lit);
    return Status::Ok();
  }

  // Encodes one code point in one to four bytes: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC.
  // Surrogates are not filtered here; ParseString replaces them before calling.
  static void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Consumes four hex digits only if all are valid. On a bad digit pos_ moves onto it, so that the
  // error names that digit; with fewer than four bytes left pos_ stays put. *v is written only on
  // success.
  bool ReadHex4(uint32_t* v) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + k];
      r <<= 4;
      if (c >= '0' && c <= '9') r |= c - '0';
      else if (c >= 'a' && c <= 'f') r |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') r |= c - 'A' + 10;
      else { pos_ += k; return false; }
    }
    pos_ += 4;
    *v = r;
    return true;
  }

  // Length of a valid UTF-8 sequence at pos, 0 if the byte there starts none.
  size_t Utf8Len(size_t i) const {
    const auto b0 = static_cast<unsigned char>(s_[i]);
    const size_t left = s_.size() - i;
    auto cont = [&](size_t k) { return (static_cast<unsigned char>(s_[i + k]) & 0xC0) == 0x80; };
    auto b1 = [&]() { return static_cast<unsigned char>(s_[i + 1]); };
    // Leads C0 and C1 are left out because they could only start overlong forms of ASCII. The
    // length test comes before cont, which reads ahead without a bounds check of its own.
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return 0;
      // E0 followed by a byte below A0 would be an overlong form, and ED followed by A0 or more
      // would encode a surrogate.
      if ((b0 == 0xE0 && b1() < 0xA0) || (b0 == 0xED && b1() >= 0xA0)) return 0;
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
      // F0 followed by a byte below 90 is overlong; F4 followed by 90 or more lies above U+10FFFF.
      if ((b0 == 0xF0 && b1() < 0x90) || (b0 == 0xF4 && b1() >= 0x90)) return 0;
      return 4;
    }
    return 0;
  }

  // Decodes the string whose opening quote is at pos_, for values and object keys alike. Each
  // round copies a run of ordinary ASCII in one append, then handles the single byte that stopped
  // it: closing quote, control byte, non-ASCII byte or backslash. Raw control bytes below 0x20 are
  // errors, while invalid UTF-8 is replaced and reading goes on.
  Status ParseString(std::string* out) {
    ++pos_;  // opening quote
    out->clear();
    while (true) {
      size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Status::Ok();
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        const size_t n = Utf8Len(pos_);
        if (n == 0) {
          *out += "\xEF\xBF\xBD";
          // Only one byte is skipped, so the next one is judged afresh: a sequence cut short as E2
          // 82 before the quote yields two replacement characters.
          ++pos_;
        } else {
          out->append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(&cp)) return Unexpected("in \\u hexadecimal character escape");
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate must be followed by an escaped low surrogate.
            uint32_t lo = 0;
            // Remembers the place just after the high surrogate, as the look-ahead may consume an
            // escape that turns out not to be its partner.
            const size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (ReadHex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
                AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            pos_ = save;
            AppendUtf8(out, 0xFFFD);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            AppendUtf8(out, 0xFFFD);
          } else {
            AppendUtf8(out, cp);
          }
          break;
        }
        default:
          // The escape letter was already consumed; stepping back makes the message show it
          // instead of the byte after it.
          --pos_;
          return Unexpected("in string escape code");
      }
    }
  }

  // The empty array is settled before the loop, so inside the loop a value is required after every
  // comma: in [1,] ParseValue meets the bracket and refuses it.
  Status ParseArray(JsonValue* out, int depth) {
    ++pos_;
    out->type = JsonValue::Type::kArray;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Status::Ok();
    }
    while (true) {
      // The element is created first and filled in place. The pointer to it stays valid during the
      // nested call, since that call appends only to the element's own vectors.
      out->items.emplace_back();
      if (Status st = ParseValue(&out->items.back(), depth + 1); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Status::Ok();
      }
      return Unexpected("after array element");
    }
  }

  // Members are stored in text order with duplicates kept, which Find and FieldReader::Read depend
  // on. As with arrays, only the check before the loop accepts an empty container.
  Status ParseObject(JsonValue* out, int depth) {
    ++pos_;
    out->type = JsonValue::Type::kObject;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Status::Ok();
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
      // Also stops a trailing comma: in {"a":1,} the closing brace stands where a key has to
      // start.
      if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      out->members.emplace_back();
      if (Status st = ParseString(&out->members.back().first); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
      if (s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      if (Status st = ParseValue(&out->members.back().second, depth + 1); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size()) return Status::Error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Status::Ok();
      }
      return Unexpected("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Folds A to Z only; all other bytes, those of UTF-8 letters included, must be identical. The size
// test also keeps b[i] within bounds.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Scans to the end instead of stopping at a match, so the last duplicate wins, and an exact match
// beats a folded one wherever it stands. With ID:1, id:2, Id:3, the key id finds 2 and iD finds 3.
// The result points into this tree and is valid only while members is unchanged.
const JsonValue* JsonValue::Find(std::string_view key) const {
  const JsonValue* exact = nullptr;
  const JsonValue* folded = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) exact = &v;
    else if (EqualFoldAscii(k, key)) folded = &v;
  }
  return exact ? exact : folded;
}

// kInt and kNumber share one name because the split between them is about storage, not about JSON
// types.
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

// Resets *out first, since the parser appends to containers. On failure *out may hold a partly
// built tree, so only a successful Status makes it usable. With allow_trailing, even the white
// space after the value goes unread.
Status ParseJson(std::string_view text, JsonValue* out, bool allow_trailing) {
  Parser p(text);
  *out = JsonValue();
  if (Status st = p.ParseValue(out, 0); !st) return st;
  if (!allow_trailing) {
    p.SkipSpace();
    if (p.pos() != text.size()) return p.Unexpected("after top-level value");
  }
  return Status::Ok();
}

namespace {
Status TypeError(const std::string& form, std::string_view key, const JsonValue& v, const char* want) {
  std::string what = JsonTypeName(v);
  // A kNumber has its literal at hand, so the message can show why it did not fit, as in "number
  // 1.5"; a kInt is reported just as "number".
  if (v.type == JsonValue::Type::kNumber) what = "number " + v.text;
  return Status::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, form, key, want));
}
}  // namespace

// Queues a handler; nothing is read until Read runs. The handler copies the key but keeps raw
// pointers to this reader, out and present, so all three must still be in place then. A null
// clears present and leaves *out alone, and a type error changes neither. When the key is absent
// no handler runs, so present keeps the caller's initial value. 1.0 and 1e3 are kNumber and are
// refused.
FieldReader& FieldReader::Int(std::string_view key, int64_t* out, bool* present) {
  std::string k(key);
  fields_.push_back({k, [this, k, out, present](const JsonValue& v) {
                       if (v.is_null()) {
                         if (present) *present = false;
                         return Status::Ok();
                       }
                       if (v.type != JsonValue::Type::kInt) return TypeError(form_, k, v, "int64");
                       *out = v.integer;
                       if (present) *present = true;
                       return Status::Ok();
                     }});
  return *this;
}

FieldReader& FieldReader::Uint(std::string_view key, uint64_t* out, bool* present) {
  std::string k(key);
  fields_.push_back({k, [this, k, out, present](const JsonValue& v) {
                       if (v.is_null()) {
                         if (present) *present = false;
                         return Status::Ok();
                       }
                       // Values up to the int64 maximum arrive as kInt. Larger ones arrive as a
                       // kNumber literal, which is converted here if it has no sign, fraction or
                       // exponent: 9223372036854775808 is accepted, 18446744073709551616 overflows
                       // uint64 and is a type error.
                       if (v.type == JsonValue::Type::kInt && v.integer >= 0) {
                         *out = static_cast<uint64_t>(v.integer);
                       } else if (v.type == JsonValue::Type::kNumber && !v.text.empty() && v.text[0] != '-' &&
                                  v.text.find_first_of(".eE") == std::string::npos) {
                         uint64_t u = 0;
                         auto res = std::from_chars(v.text.data(), v.text.data() + v.text.size(), u);
                         if (res.ec != std::errc() || res.ptr != v.text.data() + v.text.size())
                           return TypeError(form_, k, v, "uint64");
                         *out = u;
                       } else {
                         return TypeError(form_, k, v, "uint64");
                       }
                       if (present) *present = true;
                       return Status::Ok();
                     }});
  return *this;
}

// Follows the null, present and lifetime rules of Int. The text is copied out, so the result does
// not depend on the tree afterwards.
FieldReader& FieldReader::String(std::string_view key, std::string* out, bool* present) {
  std::string k(key);
  fields_.push_back({k, [this, k, out, present](const JsonValue& v) {
                       if (v.is_null()) {
                         if (present) *present = false;
                         return Status::Ok();
                       }
                       if (v.type != JsonValue::Type::kString) return TypeError(form_, k, v, "string");
                       *out = v.text;
                       if (present) *present = true;
                       return Status::Ok();
                     }});
  return *this;
}

// Accepts only true and false: the number 1 or the string "true" is a type error.
FieldReader& FieldReader::Bool(std::string_view key, bool* out, bool* present) {
  std::string k(key);
  fields_.push_back({k, [this, k, out, present](const JsonValue& v) {
                       if (v.is_null()) {
                         if (present) *present = false;
                         return Status::Ok();
                       }
                       if (v.type != JsonValue::Type::kBool) return TypeError(form_, k, v, "bool");
                       *out = v.boolean;
                       if (present) *present = true;
                       return Status::Ok();
                     }});
  return *this;
}

// The handler sees the raw value, null included, so unlike the typed readers it has to deal with
// null itself.
FieldReader& FieldReader::Custom(std::string_view key, std::function<Status(const JsonValue&)> handler) {
  fields_.push_back({std::string(key), std::move(handler)});
  return *this;
}

// A null counts as an empty object: it succeeds and runs no handler.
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
    const Field* match = nullptr;
    // An exact key match is sought among all fields before a folded one, so fields that differ
    // only in case stay distinct. Members differing only in case can still reach the same field:
    // for a field id, the text {"id":1,"ID":2} ends with 2, whereas Find("id") returns 1.
    for (const auto& f : fields_) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields_) {
        if (EqualFoldAscii(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys are skipped without an error.
    if (!match) continue;
    Status st = match->apply(value);
    // Later handlers still run and may write their outputs, but only the earliest error is
    // returned.
    if (!st && first_error.ok()) first_error = st;
  }
  return first_error;
}

}  // namespace varnak
