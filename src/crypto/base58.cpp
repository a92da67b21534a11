// Base58 with the Bitcoin alphabet: the big-endian number written in base 58,
// each leading zero byte of the input written as one '1'.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"

namespace varnak {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Digit value of each byte, -1 for bytes outside the alphabet (this includes
// '0', 'O', 'I' and 'l', which the alphabet leaves out to avoid confusion).
constexpr std::array<int8_t, 256> MakeDigitTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDigit = MakeDigitTable();

}  // namespace

std::string Base58Encode(const uint8_t* data, size_t n) {
  size_t zeros = 0;
  while (zeros < n && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough base-58 digits for the remaining bytes.
  std::vector<uint8_t> digits((n - zeros) * 138 / 100 + 1, 0);
  size_t used = 0;  // digits in use, stored little-endian at the front
  for (size_t i = zeros; i < n; ++i) {
    uint32_t carry = data[i];
    size_t k = 0;
    for (; k < used || carry != 0; ++k) {
      carry += static_cast<uint32_t>(digits[k]) << 8;
      digits[k] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = k;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (size_t k = used; k-- > 0;) out.push_back(kAlphabet[digits[k]]);
  return out;
}

std::vector<uint8_t> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58)/log(256) < 0.733: enough bytes for the remaining digits.
  std::vector<uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  size_t used = 0;  // bytes in use, stored little-endian at the front
  for (size_t i = ones; i < text.size(); ++i) {
    const int digit = kDigit[static_cast<uint8_t>(text[i])];
    if (digit < 0) return {};
    uint32_t carry = static_cast<uint32_t>(digit);
    size_t k = 0;
    for (; k < used || carry != 0; ++k) {
      carry += static_cast<uint32_t>(bytes[k]) * 58;
      bytes[k] = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    used = k;
  }
  std::vector<uint8_t> out(ones, 0);
  out.reserve(ones + used);
  for (size_t k = used; k-- > 0;) out.push_back(bytes[k]);
  return out;
}

}  // namespace varnak
