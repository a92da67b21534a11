#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "crypto/sha256.h"

namespace varnak {

// Straight on the compression function: OpenSSL's one-shot SHA256() looks
// its algorithm up (under a lock) on every call, which costs more than the
// hash itself for the short texts of transactions and blocks.
Hash32 Sha256(const uint8_t* data, size_t n) {
  Sha256State state = Sha256InitialState();
  const size_t whole = n / SHA256_BLOCK_BYTES;
  Sha256Compress(state, data, whole);
  uint8_t last[2 * SHA256_BLOCK_BYTES];
  const size_t rest = n - whole * SHA256_BLOCK_BYTES;
  if (rest > 0) std::memcpy(last, data + whole * SHA256_BLOCK_BYTES, rest);
  const size_t padding = Sha256PaddingBytes(n);
  Sha256WritePadding(last + rest, n);
  Sha256Compress(state, last, (rest + padding) / SHA256_BLOCK_BYTES);
  return Sha256Digest(state);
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
  // Fetched from the provider once: a digest named at each call is looked up
  // again each time, under a lock that every thread shares.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    return fetched ? fetched : EVP_ripemd160();
  }();
  if (EVP_Digest(data, n, out.data(), &len, md, nullptr) != 1 || len != out.size()) std::abort();
  return out;
}

}  // namespace varnak
