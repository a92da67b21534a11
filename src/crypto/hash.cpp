#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace varnak {

Hash32 Sha256(const uint8_t* data, size_t n) {
  Hash32 out;
  SHA256(data, n, out.data());
  return out;
}

Hash32 Sha256(std::string_view data) { return Sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size()); }

Hash32 DoubleSha256(std::string_view data) {
  const Hash32 first = Sha256(data);
  return Sha256(first.data(), first.size());
}

Hash20 Ripemd160(const uint8_t* data, size_t n) {
  Hash20 out{};
  unsigned int len = 0;
  // RIPEMD-160 lives in OpenSSL 3's default provider; EVP_Digest finds it.
  if (EVP_Digest(data, n, out.data(), &len, EVP_ripemd160(), nullptr) != 1 || len != out.size()) std::abort();
  return out;
}

}  // namespace varnak
