#include "core/amount.h"

#include <fmt/format.h>

#include "core/log.h"

namespace varnak {
namespace {

// Unicode White_Space code points (the ASCII ones, NEL, NBSP, OGHAM SPACE MARK,
// EN QUAD..HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NARROW NBSP, MEDIUM
// MATHEMATICAL SPACE, IDEOGRAPHIC SPACE).
bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the UTF-8 sequence starting at s[i]; 0 bytes when it is not valid.
size_t DecodeAt(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Length of the UTF-8 sequence ending at s[end-1] when it is valid, else 0.
size_t DecodeBefore(std::string_view s, size_t end, uint32_t& cp) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    const auto b = static_cast<unsigned char>(s[end - n]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    return DecodeAt(s, end - n, cp) == n ? n : 0;
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  uint32_t cp = 0;
  while (begin < s.size()) {
    const size_t n = DecodeAt(s, begin, cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = DecodeBefore(s, end, cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal int64 with at most one leading '+'; leading zeros are fine.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    const int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

ParsedAmount Fail(std::string message) { return ParsedAmount{0, Status::Error(std::move(message))}; }

}  // namespace

ParsedAmount ParseVARNAK(std::string_view text) {
  const std::string_view trimmed = TrimUnicodeSpace(text);
  if (trimmed.empty()) return Fail("boş tutar");
  if (trimmed[0] == '-') return Fail("negatif tutar geçersiz");

  std::string_view integer_part = trimmed;
  std::string_view fraction_part;
  if (const size_t point = trimmed.find('.'); point != std::string_view::npos) {
    integer_part = trimmed.substr(0, point);
    fraction_part = trimmed.substr(point + 1);
  }
  // The count of bytes after the point decides, not their value ("1.000000000").
  if (fraction_part.size() > static_cast<size_t>(varnakDecimals)) {
    return Fail(fmt::format("en fazla {} ondalık hane desteklenir", varnakDecimals));
  }

  int64_t whole = 0;
  if (!integer_part.empty() && !ParseInt64(integer_part, whole)) {
    return Fail(fmt::format("geçersiz tutar: {}", Quote(trimmed)));
  }
  int64_t fraction = 0;
  for (size_t i = 0; i < static_cast<size_t>(varnakDecimals); ++i) {
    char c = '0';
    if (i < fraction_part.size()) {
      c = fraction_part[i];
      if (!IsDigit(c)) return Fail(fmt::format("geçersiz tutar: {}", Quote(trimmed)));
    }
    fraction = fraction * 10 + (c - '0');
  }
  if (whole > MAX_VARNAK_INTEGER_PART) return Fail("tutar çok büyük");
  return ParsedAmount{whole * UNITS_PER_VARNAK + fraction, Status::Ok()};
}

std::string FormatVARNAK(int64_t units) {
  // Unsigned negation also gives the magnitude of INT64_MIN.
  const uint64_t magnitude = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  const uint64_t per = static_cast<uint64_t>(UNITS_PER_VARNAK);
  std::string out = units < 0 ? "-" : "";
  out += fmt::format("{}", magnitude / per);
  if (const uint64_t rest = magnitude % per; rest != 0) {
    std::string digits = fmt::format("{:08d}", rest);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace varnak
