#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "crypto/sha256.h"

namespace varnak {

namespace {

// Digests fetched from OpenSSL's provider once: a digest named at each call
// is looked up again each time, under a lock that every thread shares.
const EVP_MD* fetchedDigest(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}

}  // namespace

// With the processor's SHA extensions the message goes straight through the
// compression function, which costs no allocation and no lookup; otherwise
// through OpenSSL.
Hash32 Sha256(const uint8_t* data, size_t n) {
  Hash32 out;
  if (Sha256HasShaExtensions()) {
    Sha256State state = Sha256InitialState();
    const size_t whole = n / SHA256_BLOCK_BYTES;
    if (whole > 0) Sha256Compress(state, data, whole);
    const size_t rest = n - whole * SHA256_BLOCK_BYTES;
    uint8_t last[2 * SHA256_BLOCK_BYTES];
    if (rest > 0) std::memcpy(last, data + whole * SHA256_BLOCK_BYTES, rest);
    Sha256WritePadding(last + rest, n);
    Sha256Compress(state, last, (rest + Sha256PaddingBytes(n)) / SHA256_BLOCK_BYTES);
    return Sha256Digest(state);
  }
  static const EVP_MD* const md = fetchedDigest("SHA256", EVP_sha256());
  unsigned int len = 0;
  if (EVP_Digest(data, n, out.data(), &len, md, nullptr) != 1 || len != out.size()) std::abort();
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
  static const EVP_MD* const md = fetchedDigest("RIPEMD160", EVP_ripemd160());
  if (EVP_Digest(data, n, out.data(), &len, md, nullptr) != 1 || len != out.size()) std::abort();
  return out;
}

}  // namespace varnak
