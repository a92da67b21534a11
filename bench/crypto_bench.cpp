// Signing, verification and address derivation rates, each beside OpenSSL's
// bare ECDSA on a key built once (the machine's limit), so the cost of our
// per-call key set-up shows as the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "openssl_reference.h"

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

const BareEcdsa& BareData() {
  static const BareEcdsa b(Data().key, Data().sig);
  return b;
}

void BM_OpenSSLBareSign(benchmark::State& state) {
  const Fixture& f = Data();
  const BareEcdsa& b = BareData();
  for (auto _ : state) {
    ECDSA_SIG* sig = b.Sign(f.digest);
    benchmark::DoNotOptimize(sig);
    ECDSA_SIG_free(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLBareSign);

void BM_OpenSSLBareVerify(benchmark::State& state) {
  const Fixture& f = Data();
  const BareEcdsa& b = BareData();
  for (auto _ : state) {
    const bool ok = b.Verify(f.digest);
    if (!ok) state.SkipWithError("signature did not verify");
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
