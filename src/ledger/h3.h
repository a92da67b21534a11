// The H3 cell test used for land plots. Only the bit layout of an H3 cell
// index (mode 1) is checked; the wider H3 rules (pentagons and the like) are
// not, so any index with this layout names a plot.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnak {

// The 15 or 16 hexadecimal digits (either letter case, no prefix or sign) read
// as an unsigned 64-bit number; nullopt for anything else.
std::optional<uint64_t> ParseH3Index(std::string_view text);

// True exactly when the text is 15 or 16 hexadecimal digits and, read as a
// 64-bit index: bit 63 is 0; the mode (bits 59-62) is 1; bits 56-58 are 0; the
// resolution (bits 52-55) equals wantedResolution; the base cell (bits 45-51)
// is below 122; the digits 1..resolution (three bits each, digit k starting at
// bit 45 - 3k) are 0 to 6 and every digit after the resolution is 7.
bool IsValidH3Cell(std::string_view text, int wantedResolution);

}  // namespace varnak
