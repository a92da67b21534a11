// Hash functions (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnak {

using Hash32 = std::array<uint8_t, 32>;
using Hash20 = std::array<uint8_t, 20>;

Hash32 Sha256(std::string_view data);
Hash32 Sha256(const uint8_t* data, size_t n);
Hash32 DoubleSha256(std::string_view data);
Hash20 Ripemd160(const uint8_t* data, size_t n);

// Hashes a SHA-256 output for unordered containers: any 8 of its bytes are
// already uniform.
struct Hash32Hasher {
  size_t operator()(const Hash32& h) const {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

}  // namespace varnak
