// Chain validation throughput: ValidChain over a generated chain of 2,000
// blocks holding 20,000 signed payments, in transactions per second, beside
// the machine's ceiling measured in the same iterations: every core verifying
// the chain's own 20,000 signatures with bare OpenSSL, keys, digests and
// signatures prepared ahead (every payment costs one such verification), and
// beside the node's own batch check of the same signatures.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "ledger/blockchain.h"
#include "ledger/forks.h"
#include "ledger/validation.h"
#include "openssl_reference.h"
#include "support/chain_builder.h"

namespace varnak {
namespace {

constexpr int BLOCKS = 2000;
constexpr int PAYMENTS_PER_BLOCK = 10;
constexpr int ACCOUNTS = 20;

struct Generated {
  ChainList chain;
  int64_t payments = 0;
  // Block h is mined by account h mod 20, which pays the next ten accounts.
  testing::ChainOptions options;
};

// Generated once per process. The game fork is at height 1 so that the
// replay test (a hash per transaction) is part of the work; every block lies
// below the economy fork, at difficulty 1, one second after the one before.
// Block h is mined by account h mod 20, which spends its fresh reward in ten
// payments to the next accounts.
const Generated& Chain() {
  static const Generated g = [] {
    ResetForkHeightsForTest(1, ECONOMY_FORK_HEIGHT);
    Generated out;
    testing::ChainOptions& o = out.options;
    for (int i = 0; i < ACCOUNTS; ++i) {
      o.payers.push_back(testing::Account::New());
      o.rewardAddresses.push_back(o.payers.back().address);
    }
    o.payees = o.rewardAddresses;
    o.blocks = BLOCKS + 1;
    o.spacingNs = NANOS_PER_SECOND;
    o.firstTimestamp = NowNanos() - o.blocks * o.spacingNs;
    o.miningTimeNs = 0;
    o.paymentEvery = 1;
    o.paymentsPerBlock = PAYMENTS_PER_BLOCK;
    o.paymentValue = 1000;
    o.paymentFee = 10;
    testing::ChainSummary built;
    if (!testing::ExtendChain(out.chain, o, &built)) out.chain.clear();
    out.payments = built.payments;
    return out;
  }();
  return g;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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

// The chain's own signatures as bare OpenSSL verifies them: each sender's
// key, each payment's digest and signature prepared once, in chain order.
struct BareSignatures {
  std::map<std::string, std::unique_ptr<BareVerifier>> keys;  // by key text
  std::map<std::string, std::unique_ptr<VerifyingKey>> ours;  // the node's own, by key text
  struct Entry {
    const BareVerifier* key;
    Hash32 digest;
    BareSignature sig;
    const VerifyingKey* our;
    Signature plain;
  };
  std::vector<Entry> entries;
};

const BareSignatures& ChainSignatures() {
  static const BareSignatures all = [] {
    BareSignatures out;
    for (const auto& b : Chain().chain) {
      for (const auto& t : b->Transactions()) {
        if (t->Sender() == BLOCK_REWARD_SENDER) continue;
        const PublicKey pub = PublicKeyFromString(t->SenderPublicKey());
        auto& key = out.keys[t->SenderPublicKey()];
        if (!key) key = std::make_unique<BareVerifier>(pub);
        auto& our = out.ours[t->SenderPublicKey()];
        if (!our) our = std::make_unique<VerifyingKey>(pub);
        const Signature sig = SignatureFromString(t->SignatureText());
        out.entries.push_back({key.get(), Sha256(t->SigningPayload()), BareSignature(sig), our.get(), sig});
      }
    }
    return out;
  }();
  return all;
}

// The chain's own signatures checked in consecutive shares, one thread per
// core, by badIn(begin, end), which returns how many of entries [begin, end)
// failed. Returns the seconds it took, or a negative value if a signature did
// not verify or the count is not the chain's.
template <typename BadIn>
double SecondsOnCores(int64_t payments, const BadIn& badIn) {
  const BareSignatures& sigs = ChainSignatures();
  if (static_cast<int64_t>(sigs.entries.size()) != payments) return -1;
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  ParallelSlices(sigs.entries.size(), 1, [&](size_t begin, size_t end) { failed += badIn(begin, end); });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed.load() == 0 ? secs : -1;
}

// The machine's limit at this moment: the chain's own signatures verified by
// bare OpenSSL (keys, digests and signatures prepared ahead).
double LimitSeconds(int64_t payments) {
  return SecondsOnCores(payments, [](size_t begin, size_t end) {
    const BareSignatures& sigs = ChainSignatures();
    int bad = 0;
    for (size_t i = begin; i < end; ++i) {
      const auto& e = sigs.entries[i];
      bad += e.key->Verify(e.digest, e.sig.get()) ? 0 : 1;
    }
    return bad;
  });
}

// The same signatures checked as the node checks a chain's, in runs of 128
// with VerifyEach (one shared inversion per run, no affine conversion), keys
// prepared ahead: the share of the validation's time that is not its
// signatures shows against this.
double BatchLimitSeconds(int64_t payments) {
  return SecondsOnCores(payments, [](size_t begin, size_t end) {
    const BareSignatures& sigs = ChainSignatures();
    constexpr size_t RUN = 128;
    std::vector<SignatureCheck> checks;
    bool ok[RUN];
    int bad = 0;
    for (size_t from = begin; from < end; from += RUN) {
      const size_t n = std::min(RUN, end - from);
      checks.clear();
      for (size_t i = from; i < from + n; ++i) checks.push_back({sigs.entries[i].digest, sigs.entries[i].plain});
      VerifyEach(checks, [&](size_t i) -> const VerifyingKey& { return *sigs.entries[from + i].our; },
                 std::span<bool>(ok, n));
      for (size_t i = 0; i < n; ++i) bad += ok[i] ? 0 : 1;
    }
    return bad;
  });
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
  double cpu = 0;  // seconds of every thread of the process inside the validations
  // The first validation is timed beside the machine's limit, taken in turn
  // before and after it in the same iterations, so the ratio of the two
  // comes from the same moments of a shared, noisy machine.
  double walls = 0;
  double limits = 0;
  double batchLimits = 0;
  bool limitFirst = false;
  for (auto _ : state) {
    if (!remembered) ForgetVerifiedSignaturesForTest();
    limitFirst = !limitFirst;
    double limit = 0;
    double batchLimit = 0;
    if (!remembered && limitFirst) {
      limit = LimitSeconds(g.payments);
      batchLimit = BatchLimitSeconds(g.payments);
    }
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ValidChainWithOracle(g.chain, std::nullopt);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCpuSeconds() - before;
    if (!remembered && !limitFirst) {
      batchLimit = BatchLimitSeconds(g.payments);
      limit = LimitSeconds(g.payments);
    }
    state.SetIterationTime(wall);
    walls += wall;
    limits += limit;
    batchLimits += batchLimit;
    if (!ok || limit < 0 || batchLimit < 0) {
      state.SkipWithError("the generated chain does not validate, or the reference did not verify");
      break;
    }
  }
  // The processor time of all threads per payment: on a shared machine the
  // wall time depends on the other loads, this much less.
  state.counters["cpu_us/tx"] = cpu * 1e6 / static_cast<double>(g.payments * std::max<int64_t>(1, state.iterations()));
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(g.payments), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["verify/s(1 thread)"] = verifyRate;
  state.counters["cores"] = static_cast<double>(UsableCores());
  if (!remembered && walls > 0) {
    // The limit's time over the validation's: the validation's rate as a
    // share of the cores' bare verification rate.
    state.counters["vs_limit"] = limits / walls;
    // Beside the node's own way of checking the same signatures: what the
    // walk, its hashes and its tables cost on top of them.
    state.counters["vs_batch_checks"] = batchLimits / walls;
    state.counters["batch_checks_vs_limit"] = limits / batchLimits;
    state.counters["limit_tx/s"] = static_cast<double>(g.payments) * static_cast<double>(state.iterations()) / limits;
  }
  state.SetLabel(std::string(remembered ? "again" : "first") + ": " + std::to_string(g.chain.size()) +
                 " blocks, " + std::to_string(g.payments) + " payments");
}
BENCHMARK(BM_ValidChain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

// The generated chain and EXTENSION more blocks of the same make-up, the
// payments freshly signed (so no signature of the new blocks was seen).
constexpr int EXTENSION = 10;

ChainList Extended(const Generated& g) {
  ChainList c = g.chain;
  testing::ChainOptions o = g.options;
  o.blocks = static_cast<int64_t>(c.size()) + EXTENSION;
  if (!testing::ExtendChain(c, o)) return {};
  return c;
}

// A chain of 2,000 blocks extended by 10, judged three ways, every signature
// of the new blocks unseen: arg 0, the whole candidate walked (no signature
// remembered, as BM_ValidChain/0); arg 1, walked on from the kept state of
// the 2,000 blocks; arg 2, judged and adopted by a ledger that holds the
// 2,000 blocks and their kept state (the adoption's own work included).
void BM_ValidChainExtension(benchmark::State& state) {
  const Generated& g = Chain();
  const int64_t mode = state.range(0);
  ForgetVerifiedSignaturesForTest();
  const ChainJudgement kept = JudgeChainFromAt(g.chain, nullptr, std::nullopt, NowNanos());
  if (!kept.verdict.ok()) {
    state.SkipWithError("the generated chain does not validate");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const ChainList candidate = Extended(g);
    std::shared_ptr<Blockchain> ledger;
    if (mode == 0) ForgetVerifiedSignaturesForTest();
    if (mode == 2) {
      // The ledger adopts the 2,000 blocks (signatures remembered) and keeps their state.
      ledger = Blockchain::NewBlockchainWithPersistence(g.options.rewardAddresses[0], 5001, "");
      if (ledger->JudgeChain(g.chain) != ChainAdoption::kAdopted) {
        state.SkipWithError("the ledger did not adopt the generated chain");
        break;
      }
    }
    state.ResumeTiming();
    bool ok = false;
    switch (mode) {
      case 0: ok = JudgeChainAt(candidate, std::nullopt, NowNanos()).ok(); break;
      case 1: ok = JudgeChainFromAt(candidate, kept.state, std::nullopt, NowNanos()).verdict.ok(); break;
      default: ok = ledger->JudgeChain(candidate) == ChainAdoption::kAdopted; break;
    }
    if (!ok) {
      state.SkipWithError("the extended chain was not accepted");
      break;
    }
    state.PauseTiming();
    ledger.reset();
    state.ResumeTiming();
  }
  static const char* const kinds[] = {"whole walk", "walk from the kept state", "ledger JudgeChain"};
  state.SetLabel(std::string(kinds[std::min<int64_t>(mode, 2)]) + ": " + std::to_string(g.chain.size()) + " + " +
                 std::to_string(EXTENSION) + " blocks");
}
BENCHMARK(BM_ValidChainExtension)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Signature checks in runs of 128 with VerifyEach (20 keys, prepared ahead)
// beside the same signatures through bare OpenSSL ECDSA_do_verify, timed in
// turn in the same iterations: vs_bare is the bare time over VerifyEach's.
void BM_P256VerifyEach(benchmark::State& state) {
  const BareSignatures& sigs = ChainSignatures();
  constexpr size_t RUN = 128;
  std::vector<SignatureCheck> checks;
  for (size_t i = 0; i < RUN; ++i) checks.push_back({sigs.entries[i].digest, sigs.entries[i].plain});
  bool ok[RUN];
  double ours = 0;
  double bare = 0;
  int bad = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    VerifyEach(checks, [&](size_t i) -> const VerifyingKey& { return *sigs.entries[i].our; }, std::span<bool>(ok, RUN));
    auto mid = std::chrono::steady_clock::now();
    for (size_t i = 0; i < RUN; ++i) {
      const auto& e = sigs.entries[i];
      bad += e.key->Verify(e.digest, e.sig.get()) ? 0 : 1;
    }
    auto end = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(mid - start).count();
    bare += std::chrono::duration<double>(end - mid).count();
    for (bool v : ok) bad += v ? 0 : 1;
  }
  if (bad != 0) state.SkipWithError("a signature did not verify");
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations() * RUN) / ours);
  state.counters["vs_bare"] = ours > 0 ? bare / ours : 0;
}
BENCHMARK(BM_P256VerifyEach)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
