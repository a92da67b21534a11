// OpenSSL's bare ECDSA on P-256 with the key, point and signature prepared
// once: the machine's limit that signing and verification figures are set
// against.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "crypto/hash.h"
#include "crypto/keys.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace varnak {

class BareEcdsa {
 public:
  BareEcdsa(const PrivateKey& k, const Signature& s) {
    key_ = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* d = BN_bin2bn(k.d.data(), static_cast<int>(k.d.size()), nullptr);
    BIGNUM* x = BN_bin2bn(k.pub.x.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(k.pub.y.data(), 32, nullptr);
    EC_KEY_set_private_key(key_, d);
    EC_KEY_set_public_key_affine_coordinates(key_, x, y);
    sig_ = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig_, BN_bin2bn(s.r.data(), 32, nullptr), BN_bin2bn(s.s.data(), 32, nullptr));
    BN_clear_free(d);
    BN_free(x);
    BN_free(y);
  }
  ~BareEcdsa() {
    ECDSA_SIG_free(sig_);
    EC_KEY_free(key_);
  }
  BareEcdsa(const BareEcdsa&) = delete;
  BareEcdsa& operator=(const BareEcdsa&) = delete;

  // True when the prepared signature verifies for digest.
  bool Verify(const Hash32& digest) const {
    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig_, key_) == 1;
  }
  // A fresh signature of digest (freed by the caller with ECDSA_SIG_free).
  ECDSA_SIG* Sign(const Hash32& digest) const {
    return ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key_);
  }

 private:
  EC_KEY* key_ = nullptr;
  ECDSA_SIG* sig_ = nullptr;
};

// The same for verifying many signatures: a public key prepared once, and
// signatures and digests prepared by the caller.
class BareVerifier {
 public:
  explicit BareVerifier(const PublicKey& pub) {
    key_ = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* x = BN_bin2bn(pub.x.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(pub.y.data(), 32, nullptr);
    EC_KEY_set_public_key_affine_coordinates(key_, x, y);
    BN_free(x);
    BN_free(y);
  }
  ~BareVerifier() { EC_KEY_free(key_); }
  BareVerifier(const BareVerifier&) = delete;
  BareVerifier& operator=(const BareVerifier&) = delete;

  bool Verify(const Hash32& digest, const ECDSA_SIG* sig) const {
    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, key_) == 1;
  }

 private:
  EC_KEY* key_ = nullptr;
};

// A signature as OpenSSL holds it (freed with the object).
class BareSignature {
 public:
  explicit BareSignature(const Signature& s) : sig_(ECDSA_SIG_new()) {
    ECDSA_SIG_set0(sig_, BN_bin2bn(s.r.data(), 32, nullptr), BN_bin2bn(s.s.data(), 32, nullptr));
  }
  ~BareSignature() { ECDSA_SIG_free(sig_); }
  BareSignature(BareSignature&& o) noexcept : sig_(o.sig_) { o.sig_ = nullptr; }
  BareSignature(const BareSignature&) = delete;
  BareSignature& operator=(const BareSignature&) = delete;
  const ECDSA_SIG* get() const { return sig_; }

 private:
  ECDSA_SIG* sig_;
};

}  // namespace varnak

#pragma GCC diagnostic pop
