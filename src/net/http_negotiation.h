// Conditional requests and content codings as a server reads them (RFC 9110
// sections 8.8.3, 12.5.3 and 13.1.2): entity-tags, If-None-Match and
// Accept-Encoding. Every field here is a client's text: anything that does not
// parse counts as absent, so a garbled field costs the client a full answer,
// never a wrong 304 or a coding it cannot read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnak {

// True for one entity-tag: an optional "W/" then a quoted opaque tag of
// %x21 / %x23-7E / %x80-FF bytes.
bool ValidEntityTag(std::string_view tag);

// Whether an If-None-Match field (all its lines) matches the current
// entity-tag `etag` (a valid strong or weak tag): "*" alone matches anything;
// otherwise a list of entity-tags, compared weakly (the "W/" prefix is
// ignored on both sides). A malformed field matches nothing.
bool IfNoneMatchMatches(const std::vector<std::string>& fieldLines, std::string_view etag);

// Whether an Accept-Encoding field (all its lines) lets the answer be gzip:
// "gzip" (or "x-gzip"), or failing those "*", with a weight above 0. No field
// means identity only; so does a malformed one.
bool AcceptsGzip(const std::vector<std::string>& fieldLines);

}  // namespace varnak
