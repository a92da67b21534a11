// URL pieces for both HTTP sides: the one percent-encoder (the server escapes
// the paths it redirects to, the client the targets and query values it
// sends), the decoders of request paths and queries, and path cleaning.
#pragma once

#include <string>
#include <string_view>

namespace varnak {

// Which bytes PercentEncode keeps as they are; every other byte is written as
// %XX with upper-case hex digits.
enum class PercentSet {
  // A decoded path placed in a URL: letters, digits and
  // - _ . ~ $ & + , / : ; = @ are kept.
  kPath,
  // One query component: letters, digits and - _ . ~ are kept, and a blank
  // is written as '+'.
  kQueryComponent,
  // A request target on the request line: every byte is kept except
  // controls, blank, DEL, bytes from 0x80 and " < > \ ^ ` { | }.
  kRequestTarget,
  // A header value that must be ASCII (Location): every printable ASCII byte
  // and blank are kept.
  kHeaderValue,
};

std::string PercentEncode(std::string_view text, PercentSet set);

// Decodes %XX escapes of a path. False on a malformed escape. '+' is kept.
bool UnescapePath(std::string_view in, std::string* out);
// Decodes a query component: %XX escapes and '+' as a blank. False on a
// malformed escape.
bool UnescapeQueryComponent(std::string_view in, std::string* out);
// Escapes a decoded path for a URL: PercentEncode with PercentSet::kPath.
std::string EscapePath(std::string_view path);
// Encodes a text as one query component: PercentEncode with
// PercentSet::kQueryComponent.
std::string QueryEscape(std::string_view text);
// The first value of key in a raw query text ("a=1&b=2"), decoded; empty when
// absent. A pair with a malformed escape or a ';' is skipped.
std::string QueryParameter(std::string_view rawQuery, std::string_view key);
// The canonical form of a URL path: rooted, no empty, "." or ".." segments,
// a trailing slash kept when the path had one.
std::string CleanPath(std::string_view path);

}  // namespace varnak
