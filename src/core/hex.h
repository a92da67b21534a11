#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnak {

// Lower-case hexadecimal of the bytes.
std::string HexEncode(const uint8_t* data, size_t n);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& a) { return HexEncode(a.data(), N); }

// Decodes hexadecimal of either letter case; fails on an odd length or a
// character that is not a hex digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex);

int HexDigitValue(char c);  // -1 when c is not a hex digit

}  // namespace varnak
