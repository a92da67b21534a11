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
// The same into out[0, 2n).
void HexEncodeTo(const uint8_t* data, size_t n, char* out);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& a) { return HexEncode(a.data(), N); }

// Decodes hexadecimal of either letter case; fails on an odd length or a
// character that is not a hex digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex);

// Each byte's value as a hex digit, -1 for any other byte: one look-up where
// hashes are read by the million.
struct HexDigitTable {
  int8_t value[256] = {};
  constexpr HexDigitTable() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<int8_t>(c - 'A' + 10);
  }
};
inline constexpr HexDigitTable kHexDigitTable;
inline int HexDigitValue(char c) { return kHexDigitTable.value[static_cast<unsigned char>(c)]; }  // -1: not a digit

}  // namespace varnak
