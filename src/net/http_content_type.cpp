/*
 * Guesses a media type from at most the first 512 bytes of a body by trying tests in a fixed
 * order: HTML tags, the XML opening, byte signatures, then a scan for binary bytes. The first test
 * that matches decides, so the order is part of the result. The markup tests look past leading
 * white space, while a signature must start at the very first byte.
 */
#include "net/http_content_type.h"

#include <algorithm>

#include "core/json_reader.h"  // EqualFoldAscii

namespace varnak {

namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does every
// byte from 0x20 up, so UTF-8 sequences do not count as binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed[0] == '\t' || trimmed[0] == '\n' || trimmed[0] == '\x0c' ||
                              trimmed[0] == '\r' || trimmed[0] == ' ')) {
    trimmed.remove_prefix(1);
  }
  static const char* kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                    "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                    "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (const char* tag : kHtmlTags) {
    std::string_view t(tag);
    // A space or '>' must follow the tag. A body tag therefore fails at the one-letter B entry,
    // because 'o' comes next, and matches at the BODY entry.
    if (HasPrefixFold(trimmed, t) && trimmed.size() > t.size() &&
        (trimmed[t.size()] == ' ' || trimmed[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view prefix;
    const char* type;
  };
  // Entries holding a zero byte need the explicit length, since a string_view made from a bare
  // literal stops at the first zero.
  static const Signature kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
  };
  for (const auto& sig : kSignatures) {
    if (data.substr(0, sig.prefix.size()) == sig.prefix) return sig.type;
  }
  // Must come after the signatures: the PNG one, for example, contains 0x1A, which counts as
  // binary here. An empty body ends as text/plain.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace varnak
