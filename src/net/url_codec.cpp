#include "net/url_codec.h"

#include <utility>
#include <vector>

namespace varnak {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool Keeps(PercentSet set, unsigned char c) {
  switch (set) {
    case PercentSet::kPath:
      if (Unreserved(c)) return true;
      switch (c) {
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
          return true;
        default:
          return false;
      }
    case PercentSet::kQueryComponent:
      return Unreserved(c);
    case PercentSet::kRequestTarget:
      if (c <= 0x20 || c >= 0x7f) return false;
      switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
          return false;
        default:
          return true;
      }
    case PercentSet::kHeaderValue:
      return c >= 0x20 && c < 0x7f;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, bool plusIsBlank, std::string* out) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      result.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      result.push_back(' ');
    } else {
      result.push_back(c);
    }
  }
  *out = std::move(result);
  return true;
}

}  // namespace

std::string PercentEncode(std::string_view text, PercentSet set) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Keeps(set, c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && set == PercentSet::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool UnescapePath(std::string_view in, std::string* out) { return Unescape(in, false, out); }

bool UnescapeQueryComponent(std::string_view in, std::string* out) { return Unescape(in, true, out); }

std::string EscapePath(std::string_view path) { return PercentEncode(path, PercentSet::kPath); }

std::string QueryEscape(std::string_view text) { return PercentEncode(text, PercentSet::kQueryComponent); }

std::string QueryParameter(std::string_view rawQuery, std::string_view key) {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!UnescapeQueryComponent(pair.substr(0, eq), &k)) continue;
    if (!UnescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &v)) continue;
    if (k == key) return v;
  }
  return "";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace varnak
