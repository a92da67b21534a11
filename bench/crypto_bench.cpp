// Signing, verification and address derivation rates, each beside OpenSSL's
// bare ECDSA on a key built once (the machine's limit), so the cost of our
// per-call key set-up shows as the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/sha256.h"
#include "openssl_reference.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace varnak {
namespace {

// Times signing, verification, address work and raw SHA-256 compression. The key, digest and
// signature are built once, on first use, and then only read, so their set-up stays outside the
// timed loops that use them. The bare OpenSSL runs take the same digest and a reference object
// made from the same key and signature, which keeps each pair of rates comparable. The SHA-256
// engine run makes its own input and does its own timing.
struct Fixture {
  PrivateKey key = GeneratePrivateKey();
  Hash32 digest = Sha256(std::string_view("benchmark payload"));
  // Members initialise in declaration order, so key and digest must stay above this one, which is
  // computed from both.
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
  // Calling Data() here finishes the shared fixture before the reference object is built from it.
  static const BareEcdsa b(Data().key, Data().sig);
  return b;
}

void BM_OpenSSLBareSign(benchmark::State& state) {
  const Fixture& f = Data();
  const BareEcdsa& b = BareData();
  for (auto _ : state) {
    ECDSA_SIG* sig = b.Sign(f.digest);
    benchmark::DoNotOptimize(sig);
    // Each signature is a heap object owned by the caller. Freeing it inside the loop keeps memory
    // flat, and its cost counts in the measured rate.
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
  // Derived once before the loop, so that only the check is timed.
  const std::string address = AddressFromPublicKey(Data().key.pub);
  for (auto _ : state) benchmark::DoNotOptimize(IsValidAddress(address));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsValidAddress);

// Each SHA-256 engine this processor runs over a block candidate's bytes
// (1,000 payments' worth: about 430 blocks), beside OpenSSL's one-shot SHA256()
// over the same bytes in the same iterations, alternating. vs_openssl above
// 1 means the engine is slower than OpenSSL here. The engine the node uses
// is printed as the label of BM_Sha256Engine/active.
void BM_Sha256Engine(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto engine = static_cast<Sha256Engine>(state.range(0));
  // Must come before the loop, because the SHA extension instructions would fault on a processor
  // that lacks them.
  if (engine == Sha256Engine::kShaExtensions && !Sha256HasShaExtensions()) {
    state.SkipWithError("this processor has no SHA extensions");
    return;
  }
  // 430 blocks of 64 bytes are 27,520 bytes. The length must be a whole number of blocks, since
  // the engines are given a block count and no padding is added here; SHA256() pads and so
  // compresses one block more.
  std::vector<uint8_t> bytes(430 * SHA256_BLOCK_BYTES);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  auto compress = [&](Sha256State& s) {
    switch (engine) {
      case Sha256Engine::kShaExtensions: (void)Sha256CompressShaExtensions(s, bytes.data(), bytes.size() / 64); break;
      case Sha256Engine::kOpenSsl: Sha256CompressOpenSsl(s, bytes.data(), bytes.size() / 64); break;
      case Sha256Engine::kPortable: Sha256CompressPortable(s, bytes.data(), bytes.size() / 64); break;
    }
  };
  double ours = 0, reference = 0;
  bool first = false;
  for (auto _ : state) {
    // The first iteration turns this true and times OpenSSL before the engine, the second times it
    // after. Swapping the order spreads cache warmth and clock drift over both sums.
    first = !first;
    uint8_t out[32];
    if (first) {
      const auto r0 = Clock::now();
      SHA256(bytes.data(), bytes.size(), out);
      reference += std::chrono::duration<double>(Clock::now() - r0).count();
      benchmark::DoNotOptimize(out);
    }
    const auto t0 = Clock::now();
    Sha256State s = Sha256InitialState();
    compress(s);
    benchmark::DoNotOptimize(s);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ours += took;
    // Reports the engine's time alone; the OpenSSL call in the same iteration stays out of the
    // benchmark's own figure.
    state.SetIterationTime(took);
    if (!first) {
      const auto r0 = Clock::now();
      SHA256(bytes.data(), bytes.size(), out);
      reference += std::chrono::duration<double>(Clock::now() - r0).count();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(std::string(Sha256EngineName(engine)) +
                 (engine == Sha256ActiveEngine() ? " (the node's engine here)" : ""));
  // Both sums cover the same iterations, so 30 ms against 20 ms gives 1.5. A zero reference sum
  // yields 0 instead of a division by zero.
  state.counters["vs_openssl"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(BM_Sha256Engine)
    ->Arg(static_cast<int>(Sha256Engine::kShaExtensions))
    ->Arg(static_cast<int>(Sha256Engine::kOpenSsl))
    ->Arg(static_cast<int>(Sha256Engine::kPortable))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnak
