/*
 * Converts bytes to hexadecimal text and back, two characters to a byte with the high four bits
 * first, using caller-sized or freshly allocated output.
 */
#include "core/hex.h"

namespace varnak {

void HexEncodeTo(const uint8_t* data, size_t n, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
}

std::string HexEncode(const uint8_t* data, size_t n) {
  std::string out(n * 2, '0');
  HexEncodeTo(data, n, out.data());
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
    // Tested before the digits are joined, since -1 marks a non-digit; "4f" gives 4 << 4 | 15 =
    // 79.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace varnak
