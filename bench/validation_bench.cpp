// Chain validation throughput: ValidChain over a generated chain of 2,000
// blocks holding 20,000 signed payments, in transactions per second, beside
// the P-256 verification rate of one key measured in the same run (every
// payment costs one such verification, so that rate times the cores is the
// ceiling).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "ledger/forks.h"
#include "ledger/validation.h"
#include "unit/chain_builder.h"

namespace varnak {
namespace {

constexpr int BLOCKS = 2000;
constexpr int PAYMENTS_PER_BLOCK = 10;
constexpr int ACCOUNTS = 20;

struct Generated {
  ChainList chain;
  int64_t payments = 0;
};

// Generated once per process. The game fork is at height 1 so that the
// replay test (a hash per transaction) is part of the work; every block lies
// below the economy fork, at difficulty 1. Block h is mined by account h mod
// 20, which spends its fresh reward in ten payments to the next accounts.
const Generated& Chain() {
  static const Generated g = [] {
    ResetForkHeightsForTest(1, ECONOMY_FORK_HEIGHT);
    Generated out;
    std::vector<PrivateKey> keys;
    std::vector<std::string> addresses;
    for (int i = 0; i < ACCOUNTS; ++i) {
      keys.push_back(GeneratePrivateKey());
      addresses.push_back(AddressFromPublicKey(keys.back().pub));
    }
    int64_t ts = NowNanos() - int64_t{BLOCKS} * 1'000'000'000;
    out.chain.push_back(Block::NewBlock(0, ZeroBlockHash(), {}, false, MINING_DIFFICULTY, 0));
    for (int h = 1; h <= BLOCKS; ++h) {
      const int miner = h % ACCOUNTS;
      std::vector<TransactionPtr> txs;
      txs.push_back(testing::RewardRecord(addresses[miner], 0, ++ts));
      for (int k = 0; k < PAYMENTS_PER_BLOCK; ++k) {
        const int to = (miner + 1 + k) % ACCOUNTS;
        txs.push_back(testing::SignedRecord(keys[miner], addresses[miner], addresses[to], 1000 + k, 10, ++ts));
        ++out.payments;
      }
      auto b = Block::NewBlock(0, out.chain.back()->Hash(), std::move(txs), true, 1, 0);
      b->timestamp = ++ts;
      testing::FixReward(*b, h);
      testing::Remine(*b, h);
      out.chain.push_back(b);
    }
    return out;
  }();
  return g;
}

// Verifications per second of one key on one thread, with keys.h Verify.
double VerifyRate() {
  static const double rate = [] {
    const PrivateKey key = GeneratePrivateKey();
    const Hash32 digest = Sha256(std::string("varnak"));
    const Signature sig = *Sign(key, digest);
    constexpr int N = 4000;
    const auto start = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < N; ++i) ok += Verify(key.pub, digest, sig) ? 1 : 0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok == N ? N / secs : 0.0;
  }();
  return rate;
}

// Arg 0: the first validation of the chain (no signature seen before);
// arg 1: the chain validated again, as conflict resolution does every 45
// seconds, with its signatures remembered from the last time.
void BM_ValidChain(benchmark::State& state) {
  const Generated& g = Chain();
  const double verifyRate = VerifyRate();
  const bool remembered = state.range(0) == 1;
  ForgetVerifiedSignaturesForTest();
  if (remembered) ValidChainWithOracle(g.chain, std::nullopt);
  for (auto _ : state) {
    if (!remembered) {
      state.PauseTiming();
      ForgetVerifiedSignaturesForTest();
      state.ResumeTiming();
    }
    const bool ok = ValidChainWithOracle(g.chain, std::nullopt);
    if (!ok) {
      state.SkipWithError("the generated chain does not validate");
      break;
    }
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(g.payments), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["verify/s(1 thread)"] = verifyRate;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.SetLabel(std::string(remembered ? "again" : "first") + ": " + std::to_string(g.chain.size()) +
                 " blocks, " + std::to_string(g.payments) + " payments");
}
BENCHMARK(BM_ValidChain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The ceiling: one P-256 verification with keys.h Verify on one key.
void BM_P256VerifyOneKey(benchmark::State& state) {
  const PrivateKey key = GeneratePrivateKey();
  const Hash32 digest = Sha256(std::string("varnak"));
  const Signature sig = *Sign(key, digest);
  for (auto _ : state) benchmark::DoNotOptimize(Verify(key.pub, digest, sig));
  state.counters["verify/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_P256VerifyOneKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnak
