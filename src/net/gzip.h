// The gzip content coding (RFC 1952) over zlib: the node API compresses a
// chain answer once per tip, and the HTTP client decodes a gzip answer it
// asked for. Decoding is capped: a small body that inflates past the cap (a
// "gzip bomb") fails with an error before more than the cap is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace varnak {

// Compresses data as one gzip member. level: 1 (fastest) to 9 (smallest).
Status GzipCompress(std::string_view data, std::string* out, int level = 6);

// The same for bytes that come piece by piece: next() gives the following
// piece (an empty piece after the last), and sink() takes the compressed bytes
// as they come, so neither side is held whole.
Status GzipCompressStream(const std::function<Status(std::string_view*)>& next,
                          const std::function<Status(std::string_view)>& sink, int level = 6);

// Decodes one gzip member or several in a row into *out, which never grows
// past maxBytes: a longer result fails with "gzip body longer than N bytes".
// Damaged or truncated input, or bytes after the last member that do not
// start another one, fail too.
Status GzipDecompress(std::string_view data, uint64_t maxBytes, std::string* out);

}  // namespace varnak
