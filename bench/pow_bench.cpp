// Proof-of-work arithmetic rates. Each pair sets the plain algorithm beside the
// faster form used by the ledger (the ratio of the two rates is the gain), and
// SHA-256 of a block text beside the target test shows the machine's limit: a
// search attempt can never be faster than one hash of the candidate.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/hash.h"
#include "ledger/block.h"
#include "ledger/forks.h"
#include "ledger/pow.h"

namespace varnak {
namespace {

constexpr uint32_t kBits = 0x1E100000;

Hash32 SomeHash() { return Sha256(std::string_view("a block")); }

// hashMeetsTarget decodes the compact target into a big number on every call.
void BM_HashMeetsTarget(benchmark::State& state) {
  const Hash32 h = SomeHash();
  for (auto _ : state) benchmark::DoNotOptimize(hashMeetsTarget(kBits, h));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashMeetsTarget);

// The same test with the target decoded once: a 32-byte comparison.
void BM_CompactTargetCheck(benchmark::State& state) {
  const Hash32 h = SomeHash();
  const CompactTargetCheck test(kBits);
  for (auto _ : state) benchmark::DoNotOptimize(test.Meets(h));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompactTargetCheck);

// The limit: one SHA-256 of a block text with ten transactions.
Block BlockWithTransactions(int n) {
  Block b;
  b.hasTransactions = true;
  for (int i = 0; i < n; ++i) {
    b.transactions.push_back(Transaction::NewTypedSignedTransaction(
        "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT", 1000 + i, 10, 1'700'000'000 + i,
        std::string(128, 'a'), std::string(128, 'b'), "", ""));
  }
  b.difficulty = 3;
  return b;
}

void BM_Sha256OfBlockText(benchmark::State& state) {
  const std::string text = BlockWithTransactions(10).MarshalJSON();
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sha256OfBlockText);

// One leading-zero proof attempt: encode the candidate and hash it.
void BM_ValidProof(benchmark::State& state) {
  const Block b = BlockWithTransactions(10);
  int64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ValidProof(nonce++, b.previousHash, b.transactions, true, 3));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidProof);

// A chain of 60,000 blocks crossing the fork at 52,000, with a new target
// every ten blocks after it.
ChainList LongChain() {
  ChainList chain;
  for (int64_t i = 0; i < 60'000; ++i) {
    auto b = std::make_shared<Block>();
    if (i < ECONOMY_FORK_HEIGHT) {
      b->difficulty = 1 + i % 5;
    } else {
      b->difficulty = 0x1E100000 + ((i - ECONOMY_FORK_HEIGHT) / 10) % 64;
    }
    chain.push_back(b);
  }
  return chain;
}

// The plain sum of blockWork, block by block.
void BM_ChainWorkPlain(benchmark::State& state) {
  ResetForkHeightsForTest();
  const ChainList chain = LongChain();
  for (auto _ : state) {
    BigInt total;
    for (size_t i = 0; i < chain.size(); ++i) total += blockWork(*chain[i], static_cast<int64_t>(i));
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chain.size()));
}
BENCHMARK(BM_ChainWorkPlain)->Unit(benchmark::kMicrosecond);

// chainWork: leading-zero blocks counted per difficulty, one division per
// target window.
void BM_ChainWork(benchmark::State& state) {
  ResetForkHeightsForTest();
  const ChainList chain = LongChain();
  for (auto _ : state) benchmark::DoNotOptimize(chainWork(chain));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chain.size()));
}
BENCHMARK(BM_ChainWork)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnak
