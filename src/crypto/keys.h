// Keys, signatures and addresses: ECDSA over NIST P-256 on SHA-256 digests.
// Text forms: public key and signature are 128 lower-case hex digits (X|Y and
// R|S, each half zero-padded to 64); a private key is the lower-case hex of the
// minimal big-endian bytes of its scalar.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/hash.h"

struct ec_key_st;  // OpenSSL's EC_KEY

namespace varnak {

// A non-negative integer of at most 256 bits, big-endian, zero-padded.
using U256 = std::array<uint8_t, 32>;

struct PublicKey {
  U256 x{};
  U256 y{};
  bool operator==(const PublicKey&) const = default;
};

struct PrivateKey {
  // Minimal big-endian bytes of the scalar D (may be empty or longer than 32
  // bytes when read from a malformed text; such a key cannot sign).
  std::vector<uint8_t> d;
  PublicKey pub;
  ~PrivateKey();  // wipes d
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
};

struct Signature {
  U256 r{};
  U256 s{};
  std::string String() const;  // 128 hex digits, R then S
};

// Minimal big-endian bytes of a 256-bit integer (zero gives empty).
std::vector<uint8_t> MinimalBytes(const U256& v);
// The integer whose big-endian bytes these are (at most 32 bytes used; longer
// input keeps the low 32 bytes).
U256 BytesToBigInt(const uint8_t* data, size_t n);

std::string AddressFromPublicKey(const PublicKey& pub);
bool IsValidAddress(std::string_view address);

std::string PublicKeyToString(const PublicKey& pub);
// Never fails: a malformed text gives the zero point, which verifies nothing.
PublicKey PublicKeyFromString(std::string_view text);
// Never fails: decoding stops at the first non-hex pair or a lone last digit.
PrivateKey PrivateKeyFromString(std::string_view text, const PublicKey& pub);
std::string PrivateKeyToString(const PrivateKey& key);
// (0, 0) when the text is not 128 characters or either half is not hex.
std::pair<U256, U256> String2BigIntTuple(std::string_view text);
Signature SignatureFromString(std::string_view text);

// A fresh P-256 key pair from the system's secure random source.
PrivateKey GeneratePrivateKey();
// The key pair of scalar d (1 <= d < n), or nullopt.
std::optional<PrivateKey> PrivateKeyFromScalar(const U256& d);

// ECDSA P-256 over a 32-byte digest with fresh randomness; nullopt when the key
// cannot sign (scalar zero or not below the group order).
std::optional<Signature> Sign(const PrivateKey& key, const Hash32& digest);
// Standard ECDSA verification; no low-S rule. False for points off the curve
// and for R or S outside [1, n-1].
bool Verify(const PublicKey& pub, const Hash32& digest, const Signature& sig);

// One signature of a batch: the digest signed and the signature over it.
struct SignatureCheck {
  Hash32 digest{};
  Signature sig;
};

// A public key set up once for many verifications: the point is read and
// checked on construction, not at each one. Verify gives exactly what the
// free Verify gives for the same key. Not shared between threads.
class VerifyingKey {
 public:
  explicit VerifyingKey(const PublicKey& pub);
  ~VerifyingKey();
  VerifyingKey(VerifyingKey&& other) noexcept;
  VerifyingKey& operator=(VerifyingKey&& other) noexcept;
  VerifyingKey(const VerifyingKey&) = delete;
  VerifyingKey& operator=(const VerifyingKey&) = delete;

  const PublicKey& Public() const { return pub_; }
  bool Verify(const Hash32& digest, const Signature& sig) const;

 private:
  friend void VerifyEach(std::span<const SignatureCheck> checks,
                         const std::function<const VerifyingKey&(size_t)>& keyOf, std::span<bool> ok);

  PublicKey pub_;
  ::ec_key_st* key_ = nullptr;  // null when pub_ is not a point of P-256
};

// Checks a batch of signatures, the i-th under the key keyOf(i) returns, and
// writes each verdict to ok[i] (ok has the size of checks): exactly what
// keyOf(i).Verify(digest, sig) gives. A lone check costs two modular
// inversions beside its point multiplication; here the inverses of every S
// come from one inversion for the whole batch (Montgomery's trick), and each
// point u1*G + u2*Q is compared with R in projective coordinates, with no
// inversion into affine ones. keyOf is called at most once per signature, in
// order, and the key it returns is used before the next call, so it may hand
// out a slot of a cache that the next call reuses.
void VerifyEach(std::span<const SignatureCheck> checks, const std::function<const VerifyingKey&(size_t)>& keyOf,
                std::span<bool> ok);

// Base58 with the Bitcoin alphabet; each leading zero byte is one '1'.
std::string Base58Encode(const uint8_t* data, size_t n);
// Empty on any character outside the alphabet.
std::vector<uint8_t> Base58Decode(std::string_view text);

}  // namespace varnak
