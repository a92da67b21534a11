/*
 * Reads JSON by moving pos_ through the text s_, either handing members and items to callbacks,
 * checking a value without keeping it, or building a JsonValue tree. A reader leaves pos_ just
 * after what it consumed, so the next one carries on from there, and a caller that wants exactly
 * one value ends with ExpectEnd. The first syntax or budget failure is stored in the cursor and
 * returned by later reads, which lets callers check late without losing the original message. Tree
 * building also draws on budget_, which bounds the memory a text can claim.
 */
#include "core/json_cursor.h"

#include <charconv>
#include <vector>
#include <fmt/format.h>

#include "core/json_value.h"

namespace varnak {

namespace {

// Counts the containers around a value, for Skip and BuildValue alike: a value inside 10000 of
// them is accepted, one inside 10001 fails.
constexpr int kMaxDepth = 10000;

// Writes cp in the shortest UTF-8 form: U+20AC takes the three-byte branch and becomes E2 82 AC.
// Surrogates are not checked here, so the string reader replaces lone ones with U+FFFD before
// calling.
void AppendUtf8(std::string* out, uint32_t cp) {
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

// What a decoded value costs beyond its own bytes: the record or node and the
// allocator's bookkeeping.
constexpr size_t kNodeCost = sizeof(JsonValue) + 16;

}  // namespace

// Keeps the first failure and drops later ones, so an error raised while unwinding cannot hide the
// one that caused it. The return value is the stored failure, not necessarily st.
Status JsonCursor::Fail(Status st) {
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(st);
  }
  return failure_;
}

Status JsonCursor::EndOfInput() { return Fail(Status::Error("unexpected end of JSON input")); }

// Names the byte at pos_, so callers move pos_ onto the offending byte first. At the end of the
// text there is no byte to name and the end-of-input failure is given instead. Bytes outside
// printable ASCII are shown in hex, such as '\x1f'.
Status JsonCursor::Unexpected(std::string_view context) {
  if (pos_ >= s_.size()) return EndOfInput();
  const auto c = static_cast<unsigned char>(s_[pos_]);
  std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("'\\x{:02x}'", c);
  return Fail(Status::Error(fmt::format("invalid character {} {}", shown, context)));
}

Status JsonCursor::BudgetError() const { return Status::Error("json: text too large to decode within its memory budget"); }

// Takes bytes from the budget before or as they are kept. On false the cursor has already failed,
// so callers return failure_ without making a status of their own.
bool JsonCursor::Charge(size_t bytes) {
  if (failed_) return false;
  if (bytes > budget_) {
    budget_ = 0;
    // The cursor keeps the failure; the caller sees false and reads it there.
    Fail(BudgetError()).IgnoreError();
    return false;
  }
  budget_ -= bytes;
  return true;
}

void JsonCursor::SkipSpace() {
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

// Skips white space but does not consume the character it returns. '\0' can mean the end or a NUL
// byte in the text, which is why Skip and BuildValue compare pos_ with the size afterwards.
char JsonCursor::Peek() {
  SkipSpace();
  return pos_ < s_.size() ? s_[pos_] : '\0';
}

// Judges by the first character alone, without checking the rest: "tru" is still called "bool".
// The end of the text and characters that start no value give "value".
const char* JsonCursor::PeekTypeName() {
  switch (Peek()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: {
      const char c = Peek();
      return c == '-' || (c >= '0' && c <= '9') ? "number" : "value";
    }
  }
}

// On a mismatch pos_ moves to the first differing byte, so "nul1" reports '1' with 'l' expected.
// What follows the word is not examined; "nullx" passes here and the x is left for the next read.
Status JsonCursor::ParseLiteral(std::string_view word) {
  if (failed_) return failure_;
  if (s_.substr(pos_, word.size()) != word) {
    // Find the first differing character for the message.
    size_t k = 0;
    while (pos_ + k < s_.size() && k < word.size() && s_[pos_ + k] == word[k]) ++k;
    pos_ += k;
    return Unexpected(fmt::format("in literal {} (expecting '{}')", word, word[k < word.size() ? k : 0]));
  }
  pos_ += word.size();
  return Status::Ok();
}

Status JsonCursor::ScanNumber(std::string_view* literal) {
  if (failed_) return failure_;
  const size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return EndOfInput();
  // A leading zero stands alone: "01" scans as "0", and the 1 is left to fail in whatever reads
  // next.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  } else {
    return Unexpected("in numeric literal");
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return Unexpected("after decimal point in numeric literal");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return Unexpected("in exponent of numeric literal");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }
  *literal = s_.substr(start, pos_ - start);
  return Status::Ok();
}

// Sets *isInt when the literal has no fraction or exponent and fits int64_t. Otherwise, as with
// 1e2 or 9223372036854775808, *integer is left untouched and the caller works from the literal,
// which is a view into the cursor's text.
Status JsonCursor::ReadNumber(std::string_view* literal, bool* isInt, int64_t* integer) {
  Peek();
  if (Status st = ScanNumber(literal); !st) return st;
  *isInt = false;
  if (literal->find_first_of(".eE") == std::string_view::npos) {
    int64_t v = 0;
    auto res = std::from_chars(literal->data(), literal->data() + literal->size(), v);
    if (res.ec == std::errc() && res.ptr == literal->data() + literal->size()) {
      *isInt = true;
      *integer = v;
    }
  }
  return Status::Ok();
}

// Reads exactly four hex digits. A bad digit leaves pos_ on it so that the error names it, and *v
// is written on success alone.
bool JsonCursor::ReadHex4(uint32_t* v) {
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

// Length of a valid UTF-8 sequence at i, 0 if the byte there starts none.
size_t JsonCursor::Utf8Len(size_t i) const {
  const auto b0 = static_cast<unsigned char>(s_[i]);
  const size_t left = s_.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s_[i + k]) & 0xC0) == 0x80; };
  auto b1 = [&]() { return static_cast<unsigned char>(s_[i + 1]); };
  // Lead bytes start at C2 because C0 and C1 could only begin overlong forms of ASCII. The length
  // is tested before cont, which reads ahead without a bounds check of its own.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    // After E0 a second byte below A0 would be an overlong form, and after ED one from A0 up would
    // encode a surrogate.
    if ((b0 == 0xE0 && b1() < 0xA0) || (b0 == 0xED && b1() >= 0xA0)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    // After F0 a second byte below 90 would be overlong; after F4 one from 90 up would pass
    // U+10FFFF.
    if ((b0 == 0xF0 && b1() < 0x90) || (b0 == 0xF4 && b1() >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// Reads the string at pos (opening quote included). With out null the text
// is only checked.
Status JsonCursor::ParseStringInto(std::string* out) {
  if (failed_) return failure_;
  ++pos_;  // opening quote
  if (out) out->clear();
  while (true) {
    size_t run = pos_;
    // Plain ASCII is gathered into a run and appended at once; quotes, escapes, control bytes and
    // non-ASCII bytes end the run and are handled one at a time below.
    while (run < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(s_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= s_.size()) return EndOfInput();
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return Status::Ok();
    }
    if (c < 0x20) return Unexpected("in string literal");
    if (c >= 0x80) {
      const size_t n = Utf8Len(pos_);
      if (n == 0) {
        // An invalid byte becomes one U+FFFD rather than an error. Just that byte is passed over,
        // so C3 followed by '(' gives U+FFFD and then '('.
        if (out) *out += "\xEF\xBF\xBD";
        ++pos_;
      } else {
        if (out) out->append(s_.data() + pos_, n);
        pos_ += n;
      }
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= s_.size()) return EndOfInput();
    const char e = s_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!ReadHex4(&cp)) return Unexpected("in \\u hexadecimal character escape");
        // Stands in for the output when the text is only checked, so the surrogate handling below
        // needs no null tests.
        std::string scratch;
        std::string* dst = out ? out : &scratch;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate must be followed by an escaped low surrogate.
          uint32_t lo = 0;
          const size_t save = pos_;
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            pos_ += 2;
            if (ReadHex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              AppendUtf8(dst, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
              continue;
            }
          }
          pos_ = save;
          AppendUtf8(dst, 0xFFFD);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          AppendUtf8(dst, 0xFFFD);
        } else {
          AppendUtf8(dst, cp);
        }
        // Goes on with the string loop, past the push_back below, which would otherwise add
        // plain's zero byte.
        continue;
      }
      default:
        // Steps back onto the character after the backslash, the one the message must name.
        --pos_;
        return Unexpected("in string escape code");
    }
    if (out) out->push_back(plain);
  }
}

Status JsonCursor::ReadString(std::string* out) {
  if (Peek() != '"') return Unexpected("looking for beginning of value");
  return ParseStringInto(out);
}

// Lets a caller accept null in place of another value. When the next value is something else it is
// left unread, with pos_ at its first character, ready for the proper reader.
Status JsonCursor::ReadNullIf(bool* wasNull) {
  *wasNull = false;
  if (Peek() != 'n') return failed_ ? failure_ : Status::Ok();
  if (Status st = ParseLiteral("null"); !st) return st;
  *wasNull = true;
  return Status::Ok();
}

// *out is set before the rest of the word is checked, so it means something only when the returned
// status is ok.
Status JsonCursor::ReadBool(bool* out) {
  const char c = Peek();
  if (c == 't') {
    *out = true;
    return ParseLiteral("true");
  }
  if (c == 'f') {
    *out = false;
    return ParseLiteral("false");
  }
  return Unexpected("looking for beginning of value");
}

// Calls onMember with pos_ just after the colon; the callback must consume the value. The key
// views a buffer reused for the next member, so it must be copied to outlive the call. Repeated
// keys are reported each time, in text order.
Status JsonCursor::ReadObject(const std::function<Status(std::string_view key)>& onMember) {
  if (failed_) return failure_;
  if (Peek() != '{') return Unexpected("looking for beginning of value");
  ++pos_;
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == '}') {
    ++pos_;
    return Status::Ok();
  }
  std::string key;
  while (true) {
    SkipSpace();
    if (pos_ >= s_.size()) return EndOfInput();
    // Also rejects a trailing comma, since after ',' the loop comes back here and needs another
    // key.
    if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
    if (Status st = ParseStringInto(&key); !st) return st;
    SkipSpace();
    if (pos_ >= s_.size()) return EndOfInput();
    if (s_[pos_] != ':') return Unexpected("after object key");
    ++pos_;
    if (Status st = onMember(key); !st) return st;
    // Catches a callback that returned ok although a read inside it failed.
    if (failed_) return failure_;
    SkipSpace();
    if (pos_ >= s_.size()) return EndOfInput();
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

// Calls onItem with the cursor before each element, possibly at white space, and the callback must
// consume that element. After a trailing comma, as in [1,], it is called once more and its own
// read meets the ']'.
Status JsonCursor::ReadArray(const std::function<Status()>& onItem) {
  if (failed_) return failure_;
  if (Peek() != '[') return Unexpected("looking for beginning of value");
  ++pos_;
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == ']') {
    ++pos_;
    return Status::Ok();
  }
  while (true) {
    if (Status st = onItem(); !st) return st;
    if (failed_) return failure_;
    SkipSpace();
    if (pos_ >= s_.size()) return EndOfInput();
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

// Checks one value without building it. Nesting is tracked on a small stack
// of its own rather than by recursion, so a deeply nested text costs a byte
// per level and no thread stack.
Status JsonCursor::Skip() {
  if (failed_) return failure_;
  std::vector<char> open;  // the closing bracket of each container entered
  // For {"a":[1]} the steps are: push '}', read the key, push ']', scan 1, pop ']', pop '}', and
  // return once the stack is empty.
  enum class Next { kValue, kKey, kAfterValue } next = Next::kValue;
  while (true) {
    if (next == Next::kKey) {
      SkipSpace();
      if (pos_ >= s_.size()) return EndOfInput();
      if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      if (Status st = ParseStringInto(nullptr); !st) return st;
      SkipSpace();
      if (pos_ >= s_.size()) return EndOfInput();
      if (s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      next = Next::kValue;
      continue;
    }
    if (next == Next::kAfterValue) {
      // The outermost value is complete. Text after it is left alone, for the caller or ExpectEnd
      // to judge.
      if (open.empty()) return Status::Ok();
      SkipSpace();
      if (pos_ >= s_.size()) return EndOfInput();
      if (s_[pos_] == ',') {
        ++pos_;
        next = open.back() == '}' ? Next::kKey : Next::kValue;
        continue;
      }
      if (s_[pos_] == open.back()) {
        ++pos_;
        // The closed container is itself a finished value, so next stays kAfterValue and the
        // enclosing container looks for its comma or bracket.
        open.pop_back();
        continue;
      }
      return Unexpected(open.back() == '}' ? "after object key:value pair" : "after array element");
    }
    // A value.
    if (open.size() > static_cast<size_t>(kMaxDepth)) return Fail(Status::Error("json: exceeded max depth"));
    const char c = Peek();
    if (pos_ >= s_.size()) return EndOfInput();
    // Holds for scalars and empty containers; a container with contents overrides it below.
    next = Next::kAfterValue;
    Status st;
    switch (c) {
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        ++pos_;
        SkipSpace();
        // Empty containers are finished here, because the kKey and kValue states would take the
        // closing bracket for an error.
        if (pos_ < s_.size() && s_[pos_] == close) {
          ++pos_;
          break;
        }
        open.push_back(close);
        next = c == '{' ? Next::kKey : Next::kValue;
        break;
      }
      case '"': st = ParseStringInto(nullptr); break;
      case 't': st = ParseLiteral("true"); break;
      case 'f': st = ParseLiteral("false"); break;
      case 'n': st = ParseLiteral("null"); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view literal;
          st = ScanNumber(&literal);
        } else {
          st = Unexpected("looking for beginning of value");
        }
    }
    if (!st) return st;
  }
}

// Fills a fresh *out, recursing through the callbacks of ReadObject and ReadArray. depth is the
// number of containers around this value, and each level uses thread stack, unlike Skip.
Status JsonCursor::BuildValue(JsonValue* out, int depth) {
  if (depth > kMaxDepth) return Fail(Status::Error("json: exceeded max depth"));
  if (!Charge(kNodeCost)) return failure_;
  const char c = Peek();
  if (pos_ >= s_.size()) return EndOfInput();
  switch (c) {
    case '{':
      out->type = JsonValue::Type::kObject;
      return ReadObject([&](std::string_view key) -> Status {
        // Pays for the key's string, plus its bytes when longer than kSmallString. The member's
        // value pays its own kNodeCost in the nested call.
        if (!Charge(sizeof(std::string) + (key.size() > kSmallString ? key.size() : 0))) return failure_;
        out->members.emplace_back(std::string(key), JsonValue());
        // The pointer into members stays valid during the nested call, as nothing is appended to
        // this vector until it returns. Repeated keys stay as separate members.
        return BuildValue(&out->members.back().second, depth + 1);
      });
    case '[':
      out->type = JsonValue::Type::kArray;
      return ReadArray([&] {
        out->items.emplace_back();
        return BuildValue(&out->items.back(), depth + 1);
      });
    case '"': {
      out->type = JsonValue::Type::kString;
      if (Status st = ParseStringInto(&out->text); !st) return st;
      // Charged after parsing because escapes make the decoded length differ from the length in
      // the text.
      if (out->text.size() > kSmallString && !Charge(out->text.size())) return failure_;
      return Status::Ok();
    }
    case 't':
    case 'f':
      out->type = JsonValue::Type::kBool;
      return ReadBool(&out->boolean);
    case 'n':
      out->type = JsonValue::Type::kNull;
      return ParseLiteral("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view literal;
        bool isInt = false;
        if (Status st = ReadNumber(&literal, &isInt, &out->integer); !st) return st;
        if (isInt) {
          out->type = JsonValue::Type::kInt;
        } else {
          out->type = JsonValue::Type::kNumber;
          // Fractions, exponents and integers beyond int64_t keep their exact spelling, so 1.50
          // stays "1.50" and no digits are lost to rounding.
          out->text.assign(literal);
        }
        return Status::Ok();
      }
      return Unexpected("looking for beginning of value");
  }
}

// Clears *out first, so nothing of an earlier value remains; after a failure it may hold a partly
// built tree. The budget is not refilled here, so successive reads on one cursor share it.
Status JsonCursor::ReadValue(JsonValue* out) {
  if (failed_) return failure_;
  *out = JsonValue();
  return BuildValue(out, 0);
}

// Needed after the last read because readers stop at the end of their own value: in "1 2" the 2 is
// noticed here. Trailing white space is accepted.
Status JsonCursor::ExpectEnd() {
  if (failed_) return failure_;
  SkipSpace();
  if (pos_ != s_.size()) return Unexpected("after top-level value");
  return Status::Ok();
}

}  // namespace varnak
