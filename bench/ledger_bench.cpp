// The ledger's two plain algorithms whose cost grows with the data:
//  - the leading-zero proof of work, where every attempt builds the candidate
//    block with its nonce, encodes the whole of it as JSON and hashes it, so
//    the attempt rate falls as the pool grows; shown beside OpenSSL's SHA-256
//    alone over the same bytes, the rate a search that only hashed would reach;
//  - admission of a payment (signature check, balance, pool), beside a bare
//    OpenSSL verification timed in the same iterations, at two chain lengths;
//    the balance query alone is measured beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/parallel.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/sha256.h"
#include "ledger/block.h"
#include "ledger/blockchain.h"
#include "ledger/economy.h"
#include "ledger/pow.h"
#include "ledger/transaction.h"
#include "openssl_reference.h"
#include "support/chain_builder.h"
#include "unit/blockchain_test_access.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // SHA256_Init and friends

namespace varnak {
namespace {

constexpr int64_t kBlockReward = 5'000'000'000;  // 50 VARNAK in the mining fixture's reward
constexpr int64_t kFirstTimestamp = 1'700'000'000'000'000'000;
constexpr int64_t kBlockSpacing = 60'000'000'000;  // one minute apart

using testing::Account;

TransactionPtr SignedPayment(const Account& from, const std::string& recipient, int64_t value, int64_t fee,
                             int64_t timestamp) {
  const std::string msg = TransactionSigningPayload(from.address, recipient, value, fee, timestamp, "", "");
  const std::optional<Signature> sig = Sign(from.key, Sha256(msg));
  if (!sig) return nullptr;
  return Transaction::NewTypedSignedTransaction(from.address, recipient, value, fee, timestamp,
                                                PublicKeyToString(from.key.pub), sig->String(), "", "");
}

// --- Proof of work -----------------------------------------------------------

// The transaction list of a block mined over a pool of `poolSize` signed
// payments: the block reward (with the pool's fees) first, then the pool.
struct MiningFixture {
  Hash32 prev{};
  std::vector<TransactionPtr> txs;
  int64_t difficulty = MAX_MINING_DIFFICULTY;
  std::string candidateJson;  // the candidate at a seven-digit nonce, for the bare hash
  bool ok = false;
};

const MiningFixture& MiningWith(int poolSize) {
  static std::map<int, MiningFixture> cache;
  auto it = cache.find(poolSize);
  if (it != cache.end()) return it->second;

  MiningFixture f;
  const Account payer = Account::New();
  const Account miner = Account::New();
  const std::string recipient = Account::New().address;
  f.prev = Sha256(std::string_view("the previous block"));
  std::vector<TransactionPtr> pool;
  int64_t fees = 0;
  bool signedAll = true;
  for (int i = 0; i < poolSize; ++i) {
    TransactionPtr tx = SignedPayment(payer, recipient, 1'000'000 + i, 1'000, kFirstTimestamp + i);
    if (!tx) {
      signedAll = false;
      continue;
    }
    fees += tx->Fee();
    pool.push_back(std::move(tx));
  }
  auto reward = Transaction::NewTransaction(std::string(BLOCK_REWARD_SENDER), miner.address, kBlockReward + fees);
  reward->timestamp = kFirstTimestamp + poolSize;
  f.txs.push_back(std::move(reward));
  for (auto& tx : pool) f.txs.push_back(std::move(tx));

  // The block the proof is taken over: timestamp and mining time 0.
  Block candidate;
  candidate.nonce = 1'000'000;
  candidate.previousHash = f.prev;
  candidate.transactions = f.txs;
  candidate.hasTransactions = true;
  candidate.difficulty = f.difficulty;
  f.candidateJson = candidate.MarshalJSON();
  f.ok = signedAll && Sha256(f.candidateJson) == candidate.Hash() &&
         ValidProof(candidate.nonce, f.prev, f.txs, true, f.difficulty) ==
             hashHasLeadingZeroDigits(candidate.Hash(), f.difficulty);
  return cache.emplace(poolSize, std::move(f)).first->second;
}

// One attempt of the plain search below the economy fork: ValidProof builds
// the candidate with the nonce, encodes it, hashes it and tests the digits.
void BM_Ledger_PlainMiningAttempt(benchmark::State& state) {
  const MiningFixture& f = MiningWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("mining fixture could not be built");
    return;
  }
  int64_t nonce = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const bool valid = ValidProof(nonce, f.prev, f.txs, true, f.difficulty);
    found += valid ? 1 : 0;
    ++nonce;
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.candidateJson.size()));
  state.counters["candidate_bytes"] = static_cast<double>(f.candidateJson.size());
  state.counters["proofs_found"] = static_cast<double>(found);
}
BENCHMARK(BM_Ledger_PlainMiningAttempt)->Arg(1)->Arg(1000);

// OpenSSL's SHA-256 through its low-level calls: the one-shot SHA256() looks
// its algorithm up under a process-wide lock on every call, which would make
// the reference slower than OpenSSL's hashing really is (most of all on
// several threads at once).
void OpenSSLSha256(const unsigned char* data, size_t size, unsigned char* out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, size);
  SHA256_Final(out, &ctx);
}

// The limit of any search over these bytes on this machine: OpenSSL's
// SHA-256 alone over the candidate's JSON text, `hashes` times, shared among
// one thread per core. Returns the seconds it took.
double OpenSSLHashSeconds(const std::string& bytes, int64_t hashes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto start = std::chrono::steady_clock::now();
  ParallelSlices(static_cast<size_t>(hashes), 1, [&](size_t begin, size_t end) {
    Hash32 h{};
    for (size_t i = begin; i < end; ++i) {
      OpenSSLSha256(data, bytes.size(), h.data());
      benchmark::DoNotOptimize(h);
    }
  });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The node's search: the candidate encoded once, the nonce digits patched per
// attempt, all cores. Items are attempts (the ledger's attempt counter plus the
// found nonce), so the rate compares directly with the plain attempt above.
// Each iteration also times the limit (OpenSSL's SHA-256 on every core over
// the same bytes, as many hashes as the last search made), in turn before and
// after the search, so the ratio of the two rates ("vs_limit") comes from the
// same moments of a shared, noisy machine.
void BM_Ledger_ProofOfWorkSearch(benchmark::State& state) {
  const MiningFixture& f = MiningWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("mining fixture could not be built");
    return;
  }
  auto bc = Blockchain::NewBlockchainWithPersistence("1BenchMinerAddress", 5001, "");
  const int64_t difficulty = state.range(0) >= 1000 ? 2 : 4;
  int64_t attempts = 0;
  int64_t round = 0;
  double searchSeconds = 0;
  double limitSeconds = 0;
  int64_t limitHashes = 0;
  int64_t lastAttempts = difficulty == 4 ? 65536 : 256;
  for (auto _ : state) {
    const bool limitFirst = round % 2 == 0;
    if (limitFirst) {
      limitSeconds += OpenSSLHashSeconds(f.candidateJson, lastAttempts);
      limitHashes += lastAttempts;
    }
    // A new previous hash each round gives a fresh search.
    Hash32 prev = f.prev;
    prev[0] = static_cast<uint8_t>(round++);
    const int64_t before = bc->HashAttempts();
    const auto start = std::chrono::steady_clock::now();
    auto [nonce, elapsed] = bc->proofOfWork(prev, f.txs, difficulty, 0, 1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lastAttempts = bc->HashAttempts() - before + 1;
    attempts += lastAttempts;
    searchSeconds += took;
    state.SetIterationTime(took);
    if (!limitFirst) {
      limitSeconds += OpenSSLHashSeconds(f.candidateJson, lastAttempts);
      limitHashes += lastAttempts;
    }
    benchmark::DoNotOptimize(nonce);
    benchmark::DoNotOptimize(elapsed);
  }
  state.SetItemsProcessed(attempts);
  state.SetBytesProcessed(attempts * static_cast<int64_t>(f.candidateJson.size()));
  if (searchSeconds > 0 && limitSeconds > 0 && limitHashes > 0) {
    state.counters["limit_hashes/s"] = static_cast<double>(limitHashes) / limitSeconds;
    state.counters["vs_limit"] =
        (static_cast<double>(attempts) / searchSeconds) / (static_cast<double>(limitHashes) / limitSeconds);
  }
}
BENCHMARK(BM_Ledger_ProofOfWorkSearch)->Arg(1)->Arg(1000)->UseManualTime();

// The limit of any search over these bytes: OpenSSL's SHA-256 alone over the
// candidate's JSON text, encoded once outside the loop. Timed by the clock on
// the wall like the search, so that on a shared machine both lose the same
// share of their cores to others.
void BM_Ledger_MiningOpenSSLSha256(benchmark::State& state) {
  const MiningFixture& f = MiningWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("mining fixture could not be built");
    return;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(f.candidateJson.data());
  Hash32 h{};
  for (auto _ : state) {
    OpenSSLSha256(data, f.candidateJson.size(), h.data());
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.candidateJson.size()));
  state.counters["candidate_bytes"] = static_cast<double>(f.candidateJson.size());
}
BENCHMARK(BM_Ledger_MiningOpenSSLSha256)->Arg(1)->Arg(1000)->UseRealTime();

// The search's own hash of the same bytes on one core: the padded candidate
// through the compression function the search uses (SHA extensions when the
// processor has them). Beside the OpenSSL figure it shows what one attempt
// costs without the thread split.
void BM_Ledger_MiningSearchCompress(benchmark::State& state) {
  const MiningFixture& f = MiningWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("mining fixture could not be built");
    return;
  }
  std::vector<uint8_t> padded(f.candidateJson.begin(), f.candidateJson.end());
  padded.resize(f.candidateJson.size() + Sha256PaddingBytes(f.candidateJson.size()));
  Sha256WritePadding(padded.data() + f.candidateJson.size(), f.candidateJson.size());
  if (Sha256Digest([&] {
        Sha256State s = Sha256InitialState();
        Sha256Compress(s, padded.data(), padded.size() / SHA256_BLOCK_BYTES);
        return s;
      }()) != Sha256(f.candidateJson)) {
    state.SkipWithError("the search's hash differs from OpenSSL's");
    return;
  }
  for (auto _ : state) {
    Sha256State s = Sha256InitialState();
    Sha256Compress(s, padded.data(), padded.size() / SHA256_BLOCK_BYTES);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.candidateJson.size()));
  state.counters["sha_extensions"] = Sha256HasShaExtensions() ? 1 : 0;
  state.SetLabel(std::string(Sha256EngineName(Sha256ActiveEngine())));
}
BENCHMARK(BM_Ledger_MiningSearchCompress)->Arg(1)->Arg(1000)->UseRealTime();

// --- Admission -----------------------------------------------------------------

// A ledger loaded from a chain file of `blocks` blocks: the genesis block,
// then one block per height holding only its reward, the rewards alternating
// between the payer and another miner. Building the blocks with the chain
// builder and loading them is far quicker than mining them; loading does not
// validate the chain and admission never does, so no proof is searched.
struct LedgerFixture {
  Account payer;
  std::string recipient;
  std::string dir;
  std::shared_ptr<Blockchain> ledger;
  int64_t payerBalance = 0;
  bool ok = false;

  ~LedgerFixture() {
    ledger.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

std::unique_ptr<LedgerFixture> BuildLedger(int blocks) {
  auto f = std::make_unique<LedgerFixture>();
  f->payer = Account::New();
  f->recipient = Account::New().address;
  const Account otherMiner = Account::New();

  testing::ChainOptions options;
  options.blocks = blocks;
  options.rewardAddresses = {f->payer.address, otherMiner.address};  // even heights: the payer
  options.firstTimestamp = kFirstTimestamp;
  options.spacingNs = kBlockSpacing;
  options.difficulty = [](int64_t) { return MINING_DIFFICULTY; };
  options.maxSearchedDifficulty = 0;
  options.miningTimeNs = 1'000'000'000;
  ChainList chain;
  testing::ChainSummary built;
  if (!testing::ExtendChain(chain, options, &built)) return f;
  f->payerBalance = built.Balance(f->payer.address);

  char tmpl[] = "/tmp/varnak-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return f;
  f->dir = tmpl;
  const std::string file = f->dir + "/blockchain.json";
  if (!testing::WriteChainFile(file, chain)) return f;
  // The load logs its two lines to stderr; the figures go to stdout.
  f->ledger = Blockchain::NewBlockchainWithPersistence(otherMiner.address, 5001, file);
  f->ok = f->ledger && f->ledger->TipHeight() == blocks - 1 &&
          f->ledger->CalculateTotalAmount(f->payer.address) == f->payerBalance && f->payerBalance > 0;
  return f;
}

LedgerFixture& LedgerWith(int blocks) {
  static std::map<int, std::unique_ptr<LedgerFixture>> cache;
  auto it = cache.find(blocks);
  if (it == cache.end()) it = cache.emplace(blocks, BuildLedger(blocks)).first;
  return *it->second;
}

// A freshly signed payment of one base unit: a new timestamp gives a new hash,
// so replay protection never refuses it.
TxArgs FreshPayment(const LedgerFixture& f, int64_t timestamp) {
  TxArgs tx;
  tx.sender = f.payer.address;
  tx.recipient = f.recipient;
  tx.value = 1;
  tx.fee = 0;
  tx.timestamp = timestamp;
  tx.publicKey = f.payer.key.pub;
  tx.signature = Sign(f.payer.key, Sha256(TransactionSigningPayload(tx.sender, tx.recipient, tx.value, tx.fee,
                                                                    tx.timestamp, "", "")));
  return tx;
}

// Takes the admitted payments out of the pool again, so every iteration is
// admitted against the same state: the chain and an empty pool. Returns how
// many there were.
size_t EmptyPool(Blockchain& ledger) {
  auto pool = ledger.TransactionPool();
  if (!pool) return 0;
  std::unordered_set<std::string> hashes;
  for (const auto& t : *pool) hashes.insert(t->HashStr());
  BlockchainTestAccess::PrunePool(ledger, hashes);
  return pool->size();
}

// The other limit of a durable admission: one bare write and fdatasync of
// `bytes` bytes to a file in `dir`, as the pool's journal takes one line.
// Negative when the file cannot be written.
class BareDurableLine {
 public:
  explicit BareDurableLine(const std::string& dir)
      : fd_(::open((dir + "/bare.sync").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~BareDurableLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  double Seconds(size_t bytes) {
    const std::string line(bytes - 1, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    if (fd_ < 0 || ::write(fd_, (line + "\n").data(), bytes) != static_cast<ssize_t>(bytes) || ::fdatasync(fd_) != 0)
      return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  int fd_;
};

// Admission of one signed payment (checks, signature, balance from the index,
// pool scan, and the journal's line synced before the answer) with the lock
// taken, as a relayed transaction is admitted. Each iteration also times one
// bare OpenSSL verification of the same key and one bare write and fdatasync
// of a line as long as the journal's, each taken in turn before and after the
// admission, so the ratios come from the same moments of a shared, noisy
// machine and disk. The benchmark's own time is the admission's (manual
// time); the counters give each and the ratios: to one verify, and to one
// verify plus one bare sync (the two limits a durable admission meets).
void BM_Ledger_AddTypedTransaction(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  LedgerFixture& f = LedgerWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("ledger fixture could not be built");
    return;
  }
  const Hash32 referenceDigest = Sha256(std::string_view("reference payload"));
  const BareEcdsa reference(f.payer.key, *Sign(f.payer.key, referenceDigest));
  // Timestamps never repeat within the process, across repetitions too.
  static int64_t nextTimestamp = NowNanos();
  BareDurableLine bare(f.dir);
  double admissionSeconds = 0;
  double verifySeconds = 0;
  double syncSeconds = 0;
  bool limitsFirst = false;
  for (auto _ : state) {
    const TxArgs tx = FreshPayment(f, nextTimestamp++);
    // The journal's line: the record's JSON and its line end.
    const size_t lineBytes = Transaction::NewTypedSignedTransaction(tx.sender, tx.recipient, tx.value, tx.fee,
                                                                    tx.timestamp, PublicKeyToString(*tx.publicKey),
                                                                    tx.signature->String(), "", "")
                                 ->MarshalJSON()
                                 .size() +
                             1;
    limitsFirst = !limitsFirst;
    bool verified = true;
    double synced = 0;
    const auto limits = [&] {
      const auto v0 = Clock::now();
      verified = reference.Verify(referenceDigest);
      verifySeconds += std::chrono::duration<double>(Clock::now() - v0).count();
      synced = bare.Seconds(lineBytes);
      syncSeconds += synced;
    };
    if (limitsFirst) limits();
    const auto a0 = Clock::now();
    const bool admitted = f.ledger->AddTypedTransaction(tx).ok();
    const double took = std::chrono::duration<double>(Clock::now() - a0).count();
    if (!limitsFirst) limits();
    admissionSeconds += took;
    state.SetIterationTime(took);
    const size_t pooled = EmptyPool(*f.ledger);
    if (!admitted || pooled != 1 || !verified || synced < 0) {
      state.SkipWithError("payment was not admitted, the reference did not verify, or the bare sync failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["blocks"] = static_cast<double>(state.range(0));
  state.counters["admission_us"] = n > 0 ? admissionSeconds / n * 1e6 : 0;
  state.counters["verify_us"] = n > 0 ? verifySeconds / n * 1e6 : 0;
  state.counters["vs_verify"] = verifySeconds > 0 ? admissionSeconds / verifySeconds : 0;
  state.counters["sync_us"] = n > 0 ? syncSeconds / n * 1e6 : 0;
  state.counters["vs_verify_and_sync"] =
      verifySeconds + syncSeconds > 0 ? admissionSeconds / (verifySeconds + syncSeconds) : 0;
}
BENCHMARK(BM_Ledger_AddTypedTransaction)->Arg(100)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The confirmed-balance walk alone (what admission does after the signature
// check), with the lock taken, as the balance query does.
void BM_Ledger_CalculateTotalAmount(benchmark::State& state) {
  LedgerFixture& f = LedgerWith(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("ledger fixture could not be built");
    return;
  }
  for (auto _ : state) {
    const int64_t balance = f.ledger->CalculateTotalAmount(f.payer.address);
    if (balance != f.payerBalance) {
      state.SkipWithError("balance differs from the rewards paid to the payer");
      break;
    }
    benchmark::DoNotOptimize(balance);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["blocks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Ledger_CalculateTotalAmount)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnak
