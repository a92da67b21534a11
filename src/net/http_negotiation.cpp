/*
 * Parses entity-tag lists and accepted-coding lists from header field lines and answers yes or no.
 * Both list parsers join the lines into one comma-separated text and walk it with a single index,
 * skipping empty members. A syntax error anywhere makes the answer no, even after a member that
 * matched.
 */
#include "net/http_negotiation.h"

#include <algorithm>
#include <optional>

#include "core/json_reader.h"  // EqualFoldAscii

namespace varnak {
namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

// Leaves out the quote (0x22), space, control characters and 0x7F. A comma is allowed inside a
// tag.
bool IsEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'G' (0x47) becomes 'g' (0x67).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) {
    if (!all.empty()) all += ',';
    all += l;
  }
  return all;
}

// Reads one entity-tag at s[*i]; the opaque part (quotes included), or
// nullopt when none starts there.
std::optional<std::string_view> ReadEntityTag(std::string_view s, size_t* i) {
  // Scans with a copy, so *i moves only when a whole tag was read.
  size_t p = *i;
  if (s.substr(p, 2) == "W/") p += 2;
  if (p >= s.size() || s[p] != '"') return std::nullopt;
  const size_t open = p++;
  while (p < s.size() && IsEtagChar(static_cast<unsigned char>(s[p]))) ++p;
  if (p >= s.size() || s[p] != '"') return std::nullopt;
  *i = p + 1;
  // Starts at the opening quote, which drops a leading W/ mark.
  return s.substr(open, p + 1 - open);
}

std::string_view Opaque(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

// A weight "q=0" to "q=1" with at most three decimals, in thousandths.
std::optional<int> ReadWeight(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  // Five characters fit "0.125". The cap also ends the loop before scale, 0 after three digits,
  // could be used.
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int frac = 0;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "0.25" this adds 2 * 100 and then 5 * 10, giving 250.
    frac += (c - '0') * scale;
    scale /= 10;
  }
  // "1.000" passes, "1.001" does not.
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

}  // namespace

bool ValidEntityTag(std::string_view tag) {
  size_t i = 0;
  // The index test refuses text after the closing quote.
  return ReadEntityTag(tag, &i).has_value() && i == tag.size();
}

bool IfNoneMatchMatches(const std::vector<std::string>& fieldLines, std::string_view etag) {
  if (fieldLines.empty() || !ValidEntityTag(etag)) return false;
  const std::string all = Joined(fieldLines);
  const std::string_view s = all;
  // Both sides are compared without the W/ mark, so W/"5" matches "5".
  const std::string_view ours = Opaque(etag);
  bool sawTag = false;
  bool sawStar = false;
  bool match = false;
  size_t i = 0;
  while (i < s.size()) {
    if (IsOws(s[i]) || s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '*') {
      sawStar = true;
      ++i;
    } else {
      // Read by grammar rather than split at commas, since "a,b" in quotes is one tag.
      auto tag = ReadEntityTag(s, &i);
      if (!tag) return false;
      sawTag = true;
      // No early return: a malformed member further on must still make the answer false.
      if (Opaque(*tag) == ours) match = true;
    }
    // Members are separated by a comma, with optional white space around it.
    while (i < s.size() && IsOws(s[i])) ++i;
    if (i < s.size() && s[i] != ',') return false;
  }
  if (sawStar) return !sawTag;  // "*" is only valid alone
  return match;
}

bool AcceptsGzip(const std::vector<std::string>& fieldLines) {
  if (fieldLines.empty()) return false;
  const std::string all = Joined(fieldLines);
  const std::string_view s = all;
  std::optional<int> gzipWeight;
  std::optional<int> starWeight;
  size_t i = 0;
  while (i < s.size()) {
    if (IsOws(s[i]) || s[i] == ',') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view coding = s.substr(start, i - start);
    if (coding.empty()) return false;
    int weight = 1000;
    // Parameters: only the weight means anything here.
    while (true) {
      while (i < s.size() && IsOws(s[i])) ++i;
      if (i >= s.size() || s[i] != ';') break;
      ++i;
      while (i < s.size() && IsOws(s[i])) ++i;
      const size_t nameStart = i;
      while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
      const std::string_view name = s.substr(nameStart, i - nameStart);
      if (name.empty() || i >= s.size() || s[i] != '=') return false;
      ++i;
      const size_t valueStart = i;
      while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
      const std::string_view value = s.substr(valueStart, i - valueStart);
      // Other parameters are checked for form and then ignored. A repeated q overwrites the
      // earlier one.
      if (EqualFoldAscii(name, "q")) {
        auto w = ReadWeight(value);
        if (!w) return false;
        weight = *w;
      }
    }
    if (i < s.size() && s[i] != ',') return false;
    if (EqualFoldAscii(coding, "gzip") || EqualFoldAscii(coding, "x-gzip")) {
      // Both names mean the same coding, and the higher weight wins: "gzip;q=0, x-gzip" gives
      // 1000.
      gzipWeight = gzipWeight ? std::max(*gzipWeight, weight) : weight;
    } else if (coding == "*") {
      starWeight = weight;
    }
  }
  // A named gzip overrides the wildcard: "gzip;q=0, *" is a no, while "*;q=0.5" alone is a yes.
  if (gzipWeight) return *gzipWeight > 0;
  return starWeight && *starWeight > 0;
}

}  // namespace varnak
