// Content sniffing for answers whose handler named no type.
#pragma once

#include <string>
#include <string_view>

namespace varnak {

// The content type the server gives an answer whose handler set none: the
// first 512 bytes are sniffed (HTML, XML, a few image and archive signatures,
// otherwise text/plain; charset=utf-8 unless binary bytes appear).
std::string DetectContentType(std::string_view body);

}  // namespace varnak
