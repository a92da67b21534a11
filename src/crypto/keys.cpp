// P-256 keys, ECDSA signatures, their text forms and blockchain addresses.
//
// Arithmetic is OpenSSL's: the curve group is built once and shared read-only
// by every thread; each operation owns its BIGNUMs, points and keys.
#include "crypto/keys.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/hex.h"

// ECDSA_do_sign/ECDSA_do_verify take an EC_KEY: the low-level interface lets us
// feed the 32-byte digest directly and set the public point without the full
// key check (an extra scalar multiplication) that the EVP import performs.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace varnak {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct KeyFree {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Key = std::unique_ptr<EC_KEY, KeyFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

// The P-256 group with its order n and field prime p. Built on first use and
// never freed; after construction it is only read.
struct P256 {
  EC_GROUP* group = nullptr;
  BIGNUM* order = nullptr;
  BIGNUM* prime = nullptr;
};

const P256& Curve() {
  static const P256 curve = [] {
    P256 c;
    c.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    c.order = BN_new();
    c.prime = BN_new();
    if (c.group == nullptr || c.order == nullptr || c.prime == nullptr ||
        EC_GROUP_get_order(c.group, c.order, nullptr) != 1 ||
        EC_GROUP_get_curve(c.group, c.prime, nullptr, nullptr, nullptr) != 1) {
      std::abort();  // OpenSSL without P-256 cannot run this node at all
    }
    return c;
  }();
  return curve;
}

Bn ToBn(const uint8_t* data, size_t n) { return Bn(BN_bin2bn(data, static_cast<int>(n), nullptr)); }
Bn ToBn(const U256& v) { return ToBn(v.data(), v.size()); }

// Writes b (which must be below 2^256) zero-padded into out.
bool FromBn(const BIGNUM* b, U256& out) { return BN_bn2binpad(b, out.data(), static_cast<int>(out.size())) == 32; }

// 1 <= v <= n-1.
bool InScalarRange(const BIGNUM* v) { return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, Curve().order) < 0; }

// The EC_KEY for a public point, or null when (x, y) is not a point of P-256:
// a coordinate at or above p, the zero point, or any point off the curve.
Key PublicEcKey(const PublicKey& pub, BN_CTX* ctx) {
  const P256& c = Curve();
  Bn x = ToBn(pub.x);
  Bn y = ToBn(pub.y);
  if (!x || !y || BN_cmp(x.get(), c.prime) >= 0 || BN_cmp(y.get(), c.prime) >= 0) return nullptr;
  Point point(EC_POINT_new(c.group));
  if (!point || EC_POINT_set_affine_coordinates(c.group, point.get(), x.get(), y.get(), ctx) != 1 ||
      EC_POINT_is_on_curve(c.group, point.get(), ctx) != 1) {
    return nullptr;
  }
  Key key(EC_KEY_new());
  if (!key || EC_KEY_set_group(key.get(), c.group) != 1 || EC_KEY_set_public_key(key.get(), point.get()) != 1) {
    return nullptr;
  }
  return key;
}

// The pair (x, y) of 64-digit halves, or nullopt when a half is not hex.
std::optional<std::pair<U256, U256>> ReadHalves(std::string_view text) {
  if (text.size() != 128) return std::nullopt;
  auto first = HexDecode(text.substr(0, 64));
  auto second = HexDecode(text.substr(64));
  if (!first || !second) return std::nullopt;
  std::pair<U256, U256> out;
  std::copy(first->begin(), first->end(), out.first.begin());
  std::copy(second->begin(), second->end(), out.second.begin());
  return out;
}

std::array<uint8_t, 4> Checksum(const uint8_t* data, size_t n) {
  const Hash32 once = Sha256(data, n);
  const Hash32 twice = Sha256(once.data(), once.size());
  return {twice[0], twice[1], twice[2], twice[3]};
}

}  // namespace

PrivateKey::~PrivateKey() {
  if (!d.empty()) OPENSSL_cleanse(d.data(), d.size());
}

std::string Signature::String() const { return HexEncode(r) + HexEncode(s); }

std::vector<uint8_t> MinimalBytes(const U256& v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

U256 BytesToBigInt(const uint8_t* data, size_t n) {
  U256 out{};
  if (n > out.size()) {
    data += n - out.size();
    n = out.size();
  }
  std::copy(data, data + n, out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

std::string AddressFromPublicKey(const PublicKey& pub) {
  // The coordinates enter the hash unpadded: a coordinate with leading zero
  // bytes contributes fewer bytes. Wallets and nodes derive addresses here alike.
  std::vector<uint8_t> preimage = MinimalBytes(pub.x);
  const std::vector<uint8_t> y = MinimalBytes(pub.y);
  preimage.insert(preimage.end(), y.begin(), y.end());
  const Hash32 sha = Sha256(preimage.data(), preimage.size());
  const Hash20 ripe = Ripemd160(sha.data(), sha.size());

  std::array<uint8_t, 25> raw{};
  raw[0] = 0x00;  // version
  std::copy(ripe.begin(), ripe.end(), raw.begin() + 1);
  const auto sum = Checksum(raw.data(), 21);
  std::copy(sum.begin(), sum.end(), raw.begin() + 21);
  return Base58Encode(raw.data(), raw.size());
}

bool IsValidAddress(std::string_view address) {
  if (address.empty()) return false;
  const std::vector<uint8_t> raw = Base58Decode(address);
  if (raw.size() != 25 || raw[0] != 0x00) return false;
  const auto sum = Checksum(raw.data(), 21);
  return std::equal(sum.begin(), sum.end(), raw.begin() + 21);
}

std::string PublicKeyToString(const PublicKey& pub) { return HexEncode(pub.x) + HexEncode(pub.y); }

PublicKey PublicKeyFromString(std::string_view text) {
  const auto [x, y] = String2BigIntTuple(text);
  return PublicKey{x, y};
}

PrivateKey PrivateKeyFromString(std::string_view text, const PublicKey& pub) {
  PrivateKey key;
  key.pub = pub;
  key.d.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    key.d.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // D is kept as its minimal bytes: leading zero bytes carry no value.
  size_t zeros = 0;
  while (zeros < key.d.size() && key.d[zeros] == 0) ++zeros;
  if (zeros > 0) {
    std::vector<uint8_t> trimmed(key.d.begin() + static_cast<std::ptrdiff_t>(zeros), key.d.end());
    OPENSSL_cleanse(key.d.data(), key.d.size());
    key.d.swap(trimmed);
  }
  return key;
}

std::string PrivateKeyToString(const PrivateKey& key) {
  size_t zeros = 0;
  while (zeros < key.d.size() && key.d[zeros] == 0) ++zeros;
  return HexEncode(key.d.data() + zeros, key.d.size() - zeros);
}

std::pair<U256, U256> String2BigIntTuple(std::string_view text) {
  auto halves = ReadHalves(text);
  if (!halves) return {U256{}, U256{}};
  return *halves;
}

Signature SignatureFromString(std::string_view text) {
  const auto [r, s] = String2BigIntTuple(text);
  return Signature{r, s};
}

std::optional<PrivateKey> PrivateKeyFromScalar(const U256& d) {
  const P256& c = Curve();
  Ctx ctx(BN_CTX_new());
  Bn scalar = ToBn(d);
  if (!ctx || !scalar || !InScalarRange(scalar.get())) return std::nullopt;
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  Point point(EC_POINT_new(c.group));
  Bn x(BN_new());
  Bn y(BN_new());
  PrivateKey key;
  if (!point || !x || !y || EC_POINT_mul(c.group, point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(c.group, point.get(), x.get(), y.get(), ctx.get()) != 1 ||
      !FromBn(x.get(), key.pub.x) || !FromBn(y.get(), key.pub.y)) {
    ERR_clear_error();
    return std::nullopt;
  }
  key.d = MinimalBytes(d);
  return key;
}

PrivateKey GeneratePrivateKey() {
  Bn scalar(BN_secure_new());
  if (!scalar) std::abort();
  // A uniform scalar in [1, n-1]; drawing zero has probability 2^-256, so the
  // bound on attempts is never reached with a working random source.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (BN_priv_rand_range(scalar.get(), Curve().order) != 1) break;
    if (BN_is_zero(scalar.get())) continue;
    U256 d{};
    if (!FromBn(scalar.get(), d)) break;
    std::optional<PrivateKey> key = PrivateKeyFromScalar(d);
    OPENSSL_cleanse(d.data(), d.size());
    if (key) return std::move(*key);
  }
  // Without a working random source no key may be made at all.
  std::abort();
}

std::optional<Signature> Sign(const PrivateKey& key, const Hash32& digest) {
  const P256& c = Curve();
  if (key.d.empty() || key.d.size() > 32) return std::nullopt;
  Bn scalar = ToBn(key.d.data(), key.d.size());
  if (!scalar || !InScalarRange(scalar.get())) return std::nullopt;
  Key ec(EC_KEY_new());
  if (!ec || EC_KEY_set_group(ec.get(), c.group) != 1 || EC_KEY_set_private_key(ec.get(), scalar.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The digest is signed as given; the per-signature nonce comes from
  // OpenSSL's CSPRNG, so signing the same digest twice gives two signatures.
  Sig sig(ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), ec.get()));
  if (!sig) {
    ERR_clear_error();
    return std::nullopt;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Signature out;
  if (!FromBn(r, out.r) || !FromBn(s, out.s)) return std::nullopt;
  return out;
}

VerifyingKey::VerifyingKey(const PublicKey& pub) : pub_(pub) {
  Ctx ctx(BN_CTX_new());
  if (!ctx) return;
  key_ = PublicEcKey(pub, ctx.get()).release();
  if (!key_) ERR_clear_error();
}

VerifyingKey::~VerifyingKey() { EC_KEY_free(key_); }

VerifyingKey::VerifyingKey(VerifyingKey&& other) noexcept : pub_(other.pub_), key_(other.key_) { other.key_ = nullptr; }

VerifyingKey& VerifyingKey::operator=(VerifyingKey&& other) noexcept {
  if (this != &other) {
    EC_KEY_free(key_);
    pub_ = other.pub_;
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

bool VerifyingKey::Verify(const Hash32& digest, const Signature& sig) const {
  Bn r = ToBn(sig.r);
  Bn s = ToBn(sig.s);
  if (!r || !s || !InScalarRange(r.get()) || !InScalarRange(s.get())) return false;
  if (!key_) return false;
  Sig ecsig(ECDSA_SIG_new());
  if (!ecsig || ECDSA_SIG_set0(ecsig.get(), r.get(), s.get()) != 1) return false;
  r.release();  // now owned by ecsig
  s.release();
  const int result = ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), ecsig.get(), key_);
  if (result != 1) ERR_clear_error();
  return result == 1;
}

bool Verify(const PublicKey& pub, const Hash32& digest, const Signature& sig) {
  return VerifyingKey(pub).Verify(digest, sig);
}

namespace {

// What a thread keeps for its batch checks: its BN_CTX, the result point and
// the batch's numbers, grown to the largest batch it has checked.
struct BatchScratch {
  Ctx ctx{BN_CTX_new()};
  Point point{EC_POINT_new(Curve().group)};
  Bn acc{BN_new()}, e{BN_new()}, u1{BN_new()}, u2{BN_new()};
  Bn x{BN_new()}, y{BN_new()}, z{BN_new()}, zz{BN_new()}, rz{BN_new()}, rn{BN_new()};
  // Per signature: R and S; per signature in range: the running product of
  // the S values and the inverse of its S.
  std::vector<Bn> r, s, prefix, inverse;
  std::vector<size_t> inRange;

  bool Ready() const { return ctx && point && acc && e && u1 && u2 && x && y && z && zz && rz && rn; }
  bool Grow(size_t n) {
    for (std::vector<Bn>* v : {&r, &s, &prefix, &inverse}) {
      while (v->size() < n) {
        v->emplace_back(BN_new());
        if (!v->back()) {
          v->pop_back();
          return false;
        }
      }
    }
    return true;
  }
};

// The check of one signature whose R lies in [1, n-1], given w = 1/S mod n:
// u1 = e*w and u2 = r*w, the point u1*G + u2*Q in projective coordinates
// (X, Y, Z), and the comparison of its affine x = X/Z^2 with R. (X is read
// into y and reduced into x; Y is not needed.)
bool projectiveCheck(const EC_KEY* key, const Hash32& digest, const BIGNUM* r, const BIGNUM* w, BatchScratch& b) {
  if (key == nullptr) return false;
  const P256& c = Curve();
  BN_CTX* ctx = b.ctx.get();
  // The digest is as wide as the order, so it is taken whole, as ECDSA does.
  if (BN_bin2bn(digest.data(), static_cast<int>(digest.size()), b.e.get()) == nullptr ||
      BN_mod_mul(b.u1.get(), b.e.get(), w, c.order, ctx) != 1 || BN_mod_mul(b.u2.get(), r, w, c.order, ctx) != 1 ||
      EC_POINT_mul(c.group, b.point.get(), b.u1.get(), EC_KEY_get0_public_key(key), b.u2.get(), ctx) != 1 ||
      EC_POINT_is_at_infinity(c.group, b.point.get()) == 1 ||
      EC_POINT_get_Jprojective_coordinates_GFp(c.group, b.point.get(), b.y.get(), nullptr, b.z.get(), ctx) != 1 ||
      BN_nnmod(b.x.get(), b.y.get(), c.prime, ctx) != 1 || BN_mod_sqr(b.zz.get(), b.z.get(), c.prime, ctx) != 1 ||
      BN_is_zero(b.zz.get())) {
    ERR_clear_error();
    return false;
  }
  // The affine x lies in [0, p) and p < 2n, so x mod n is R exactly when x
  // is R or R + n: X = R*Z^2 or X = (R + n)*Z^2 (mod p), the second only
  // while R + n is below p.
  if (BN_mod_mul(b.rz.get(), r, b.zz.get(), c.prime, ctx) != 1) {
    ERR_clear_error();
    return false;
  }
  if (BN_cmp(b.rz.get(), b.x.get()) == 0) return true;
  if (BN_add(b.rn.get(), r, c.order) != 1 || BN_cmp(b.rn.get(), c.prime) >= 0 ||
      BN_mod_mul(b.rz.get(), b.rn.get(), b.zz.get(), c.prime, ctx) != 1) {
    ERR_clear_error();
    return false;
  }
  return BN_cmp(b.rz.get(), b.x.get()) == 0;
}

}  // namespace

void VerifyEach(std::span<const SignatureCheck> checks, const std::function<const VerifyingKey&(size_t)>& keyOf,
                std::span<bool> ok) {
  const size_t n = std::min(checks.size(), ok.size());
  std::fill(ok.begin(), ok.end(), false);
  thread_local BatchScratch b;
  auto oneByOne = [&](std::span<const size_t> which) {
    for (size_t i : which) ok[i] = keyOf(i).Verify(checks[i].digest, checks[i].sig);
  };
  b.inRange.clear();
  if (!b.Ready() || !b.Grow(n)) {
    for (size_t i = 0; i < n; ++i) b.inRange.push_back(i);
    oneByOne(b.inRange);
    return;
  }
  // R or S outside [1, n-1] fails at once, and its S takes no part in the
  // shared inversion.
  for (size_t i = 0; i < n; ++i) {
    const Signature& sig = checks[i].sig;
    if (BN_bin2bn(sig.r.data(), 32, b.r[i].get()) != nullptr && BN_bin2bn(sig.s.data(), 32, b.s[i].get()) != nullptr &&
        InScalarRange(b.r[i].get()) && InScalarRange(b.s[i].get())) {
      b.inRange.push_back(i);
    }
  }
  const size_t m = b.inRange.size();
  // One signature gains nothing from sharing an inversion.
  if (m <= 1) {
    oneByOne(b.inRange);
    return;
  }
  // prefix[k] = S_0 * ... * S_k over the signatures in range (n is prime and
  // each S is nonzero below it, so every product is invertible); one
  // inversion of the whole product, then each inverse walked back out of it.
  const P256& c = Curve();
  BN_CTX* ctx = b.ctx.get();
  bool shared = BN_copy(b.prefix[0].get(), b.s[b.inRange[0]].get()) != nullptr;
  for (size_t k = 1; shared && k < m; ++k)
    shared = BN_mod_mul(b.prefix[k].get(), b.prefix[k - 1].get(), b.s[b.inRange[k]].get(), c.order, ctx) == 1;
  shared = shared && BN_mod_inverse(b.acc.get(), b.prefix[m - 1].get(), c.order, ctx) != nullptr;
  for (size_t k = m - 1; shared && k > 0; --k) {
    shared = BN_mod_mul(b.inverse[k].get(), b.acc.get(), b.prefix[k - 1].get(), c.order, ctx) == 1 &&
             BN_mod_mul(b.acc.get(), b.acc.get(), b.s[b.inRange[k]].get(), c.order, ctx) == 1;
  }
  shared = shared && BN_copy(b.inverse[0].get(), b.acc.get()) != nullptr;
  if (!shared) {
    ERR_clear_error();
    oneByOne(b.inRange);
    return;
  }
  for (size_t k = 0; k < m; ++k) {
    const size_t i = b.inRange[k];
    ok[i] = projectiveCheck(keyOf(i).key_, checks[i].digest, b.r[i].get(), b.inverse[k].get(), b);
  }
}

}  // namespace varnak
