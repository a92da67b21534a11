// Signing, verification and address derivation rates, each beside OpenSSL's
// bare ECDSA on a key built once (the machine's limit), so the cost of our
// per-call key set-up shows as the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "crypto/hash.h"
#include "crypto/keys.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace varnak {
namespace {

struct Fixture {
  PrivateKey key = GeneratePrivateKey();
  Hash32 digest = Sha256(std::string_view("benchmark payload"));
  Signature sig = *Sign(key, digest);
};

const Fixture& Data() {
  static const Fixture f;
  return f;
}

void BM_Sign(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) benchmark::DoNotOptimize(Sign(f.key, f.digest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    const bool ok = Verify(f.key.pub, f.digest, f.sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify);

// OpenSSL with the key, point and signature prepared outside the loop.
struct Bare {
  EC_KEY* key = nullptr;
  ECDSA_SIG* sig = nullptr;
  Bare() {
    const Fixture& f = Data();
    key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* d = BN_bin2bn(f.key.d.data(), static_cast<int>(f.key.d.size()), nullptr);
    BIGNUM* x = BN_bin2bn(f.key.pub.x.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(f.key.pub.y.data(), 32, nullptr);
    EC_KEY_set_private_key(key, d);
    EC_KEY_set_public_key_affine_coordinates(key, x, y);
    sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(f.sig.r.data(), 32, nullptr), BN_bin2bn(f.sig.s.data(), 32, nullptr));
    BN_clear_free(d);
    BN_free(x);
    BN_free(y);
  }
};

const Bare& BareData() {
  static const Bare b;
  return b;
}

void BM_OpenSSLBareSign(benchmark::State& state) {
  const Fixture& f = Data();
  const Bare& b = BareData();
  for (auto _ : state) {
    ECDSA_SIG* sig = ECDSA_do_sign(f.digest.data(), 32, b.key);
    benchmark::DoNotOptimize(sig);
    ECDSA_SIG_free(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLBareSign);

void BM_OpenSSLBareVerify(benchmark::State& state) {
  const Fixture& f = Data();
  const Bare& b = BareData();
  for (auto _ : state) {
    const int ok = ECDSA_do_verify(f.digest.data(), 32, b.sig, b.key);
    if (ok != 1) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLBareVerify);

void BM_AddressFromPublicKey(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) benchmark::DoNotOptimize(AddressFromPublicKey(f.key.pub));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressFromPublicKey);

void BM_IsValidAddress(benchmark::State& state) {
  const std::string address = AddressFromPublicKey(Data().key.pub);
  for (auto _ : state) benchmark::DoNotOptimize(IsValidAddress(address));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsValidAddress);

}  // namespace
}  // namespace varnak
