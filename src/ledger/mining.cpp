// Mining: one attempt turns the pool into the next block; the mining loop
// (mining_loop.h) repeats attempts while the mining switch is on.
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/parallel.h"
#include "core/wrapping.h"
#include "ledger/blockchain.h"
#include "ledger/forks.h"
#include "ledger/nonce_search.h"
#include "ledger/state_overlay.h"
#include "ledger/tx_rules.h"

namespace varnak {

namespace {

// The candidate's JSON text split around the nonce: the text for nonce n is
// prefix + decimal(n) + suffix, so each attempt hashes without re-encoding.
struct CandidateText {
  std::string prefix;
  std::string suffix;
};

CandidateText SplitAtNonce(const Block& candidate) {
  // The nonce is the second key, right after the timestamp, so the first
  // ",\"nonce\":0," is its own.
  Block probe = candidate;
  probe.nonce = 0;
  const std::string text = probe.MarshalJSON();
  const std::string marker = ",\"nonce\":0,";
  const size_t at = text.find(marker);
  CandidateText out;
  out.prefix = text.substr(0, at + marker.size() - 2);
  out.suffix = text.substr(at + marker.size() - 1);
  return out;
}

}  // namespace

// The nonce search. Every attempt's result is the same as encoding the whole
// candidate and hashing it (the proof rules of the two regimes), but the
// candidate is encoded once and only the nonce digits change; the search runs
// on every core and returns the smallest valid nonce, so the block equals the
// one a sequential search from 0 finds.
std::pair<int64_t, int64_t> Blockchain::proofOfWork(const Hash32& prev, const std::vector<TransactionPtr>& txs,
                                                    int64_t difficulty, int64_t timestamp, int64_t height) {
  const auto start = std::chrono::steady_clock::now();
  Block block;
  block.timestamp = timestamp;
  block.previousHash = prev;
  block.transactions = txs;
  block.hasTransactions = true;
  block.difficulty = difficulty;
  block.miningTime = 0;
  // The proof rule decides which block the hash is taken of and what it
  // must meet, exactly as validation tests it.
  const ProofRule rule = ProofRule::At(difficulty, height);
  const CandidateText text = SplitAtNonce(rule.Covered(block));
  const HashTest meets = [&rule](const Hash32& h) { return rule.Meets(h); };
  const unsigned threads = static_cast<unsigned>(UsableCores());
  // No nonce at all only after the whole 64-bit range: the block below then
  // fails its proof check and the attempt is refused.
  const int64_t nonce = SearchSmallestNonce(text.prefix, text.suffix, meets, threads, hashAttempts).value_or(-1);

  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  Logf("Mining completed in {} ms with difficulty {} (height {})", elapsed / 1000000, difficulty, height);
  return {nonce, elapsed};
}

bool Blockchain::Mining(std::chrono::steady_clock::time_point askedAt) {
  bool ranHere = false;
  bool appended = false;
  // An attempt succeeds when its block is appended and saved. A block whose
  // save failed stays appended (the chain in memory is valid and peers get
  // it), but the attempt is reported as failed: the block is not yet safe on
  // disk, and "/mine" must not answer "success" for it. The save error is in
  // the log; the next successful save writes the whole chain.
  const bool succeeded = miningRun.Run(
      [this, &appended] {
        const MiningOutcome outcome = miningAttempt();
        appended = outcome.appended;
        return outcome.appended && outcome.saved.ok();
      },
      askedAt, &ranHere);
  // The caller whose attempt appended the block runs the hook (the node
  // pushes it to its peers); those who shared the attempt only report it.
  if (appended && ranHere && blockMinedHook) blockMinedHook();
  return succeeded;
}

// The block takes the pool's transactions in pool order, each only if it
// passes the transaction rules against the state of the block so far (the
// tip's state, the reward, and the transactions taken before it), exactly as
// validation will walk it: a block this node mines is never one its own rules
// refuse. A pool transaction that fails has become invalid since it was
// admitted (the chain changed under it) and leaves the pool with its log line.
std::vector<TransactionPtr> Blockchain::blockTransactionsLocked(int64_t height, int64_t reward, __int128* fees) {
  StateOverlay state(balances, game, gameOraclePublicKey, height, StateOverlay::Received::kSpendable);
  // The reward is the block's first transaction: its recipient may spend it
  // in the same block. Its fees are added once known; leaving them out here
  // only makes the test stricter.
  state.Credit(blockchainAddress, reward);
  std::vector<TransactionPtr> taken;
  std::vector<std::string> dropLines;
  std::vector<Hash32> forgotten;
  pool.Update([&](std::vector<TransactionPtr>& txs) {
    std::vector<TransactionPtr> kept;
    taken.reserve(txs.size());
    kept.reserve(txs.size());
    for (auto& t : txs) {
      PublicKey key;
      const TxFields fields = TxFields::OfPooled(*t, &key);
      TxSubject subject;
      TxRefusal r = CheckTxFields(fields, height, &subject);
      if (r == TxRefusal::kNone) r = CheckTxState(fields, subject, state);
      if (r != TxRefusal::kNone) {
        CountPoolDrop(r);
        dropLines.push_back(PoolDropLogLine(r, *t, subject));
        forgotten.push_back(t->Hash());
        continue;
      }
      ApplyTx(fields, subject, subject.kind == TxKind::kMintItem ? t->HashStr() : std::string(), state);
      *fees += t->Fee();
      taken.push_back(std::make_shared<Transaction>(*t));
      kept.push_back(std::move(t));
    }
    txs = std::move(kept);
    return !forgotten.empty();
  });
  for (const auto& line : dropLines) LogLine(line);
  if (!forgotten.empty()) {
    // Forgotten, as re-filtering forgets what it drops: it may be sent again.
    for (const auto& h : forgotten) seenTransactions.Erase(h);
    publishTipLocked();
  }
  return taken;
}

Blockchain::MiningOutcome Blockchain::miningAttempt() {
  MutexLock lock(&mux);
  const int64_t height = static_cast<int64_t>(chain.size());
  const int64_t reward = minerRewardForHeight(height);
  const Hash32 prev = chain.back()->Hash();
  int64_t difficulty = currentDifficulty;
  const bool economy = height >= economyForkHeight();
  if (economy) difficulty = expectedDifficulty(chain, height);

  __int128 fees = 0;
  std::vector<TransactionPtr> poolTxs = blockTransactionsLocked(height, reward, &fees);
  std::vector<TransactionPtr> txs;
  txs.reserve(poolTxs.size() + 1);
  txs.push_back(Transaction::NewTransaction(std::string(MINING_SENDER), blockchainAddress,
                                            static_cast<int64_t>(reward + fees)));
  for (auto& t : poolTxs) txs.push_back(std::move(t));

  int64_t timestamp = NowNanos();
  if (economy) {
    if (chain.back()->Timestamp() >= timestamp) timestamp = chain.back()->Timestamp() + 1;
    const int64_t mtp = medianTimePast(chain);
    if (mtp >= timestamp) timestamp = mtp + 1;
  }
  lock.Unlock();

  if (miningHookForTest) miningHookForTest();
  const int64_t hashesBefore = hashAttempts.load();
  auto [nonce, elapsed] = proofOfWork(prev, txs, difficulty, timestamp, height);
  const int64_t searched = hashAttempts.load() - hashesBefore;
  const double seconds = static_cast<double>(elapsed) / 1e9;

  lock.Lock();
  if (chain.back()->Hash() != prev) {
    lock.Unlock();
    CountMiningAttempt(MiningResult::kStale, searched, seconds);
    LogLine("action=mining, status=stale");
    return {};
  }
  if (economy && !timestampLegal(chain, timestamp, NowNanos())) {
    lock.Unlock();
    CountMiningAttempt(MiningResult::kTimestampRejected, searched, seconds);
    LogLine("action=mining, status=timestamp-rejected");
    return {};
  }
  auto block = std::make_shared<Block>();
  block->timestamp = timestamp;
  block->nonce = nonce;
  block->previousHash = prev;
  block->transactions = txs;
  block->hasTransactions = true;
  block->difficulty = difficulty;
  block->miningTime = economy ? 0 : elapsed;
  if (!blockPoWValid(*block, height)) {
    lock.Unlock();
    CountMiningAttempt(MiningResult::kPowRejected, searched, seconds);
    LogLine("action=mining, status=pow-reject");
    return {};
  }
  std::unordered_set<Hash32, Hash32Hasher> hashes;
  std::vector<Hash32> inOrder;
  inOrder.reserve(block->Transactions().size());
  for (const auto& t : block->Transactions()) {
    const Hash32 h = t->Hash();
    inOrder.push_back(h);
    hashes.insert(h);
    seenTransactions.Insert(h);
  }
  chain.push_back(block);
  chainMetrics.MinedHere();
  applyBlockGameStateLocked(*block, height);
  indexBlockLocked(*block, nullptr, inOrder);
  prunePoolLocked([&hashes](const Hash32& h) { return hashes.count(h) != 0; });
  publishTipLocked();
  lastMiningTime = elapsed;
  stepDifficultyLocked();
  signCheckpointLocked();
  MiningOutcome outcome{true, saveLocked()};
  lock.Unlock();
  CountMiningAttempt(MiningResult::kSuccess, searched, seconds);
  LogLine("action=mining, status=success");
  return outcome;
}

// The loop holds the ledger while it runs: a stopped loop ends after its
// current attempt and lets go of it.
void Blockchain::StartMining() {
  std::shared_ptr<Blockchain> self = shared_from_this();
  miningLoop.Start([self] { return self->pauseAfterAttempt(self->Mining()); });
}

void Blockchain::StopMining() {
  miningLoop.Stop();
  LogLine("Mining durduruldu");
}

// Below the economy fork the loop mines one block a minute (with a random
// spread of up to five seconds); from the fork on it goes straight on, and
// after a failed attempt waits a moment.
std::chrono::milliseconds Blockchain::pauseAfterAttempt(bool mined) {
  if (TipHeight() + 1 < economyForkHeight()) {
    int64_t extra;
    {
      MutexLock lock(&rndMu);
      extra = static_cast<int64_t>(rnd() % 5000);
    }
    return std::chrono::milliseconds(MINING_TIMER_SEC * 1000 + extra);
  }
  return std::chrono::milliseconds(mined ? 0 : 50);
}

void Blockchain::indexBlockLocked(const Block& block) {
  std::vector<Hash32> txHashes;
  txHashes.reserve(block.Transactions().size());
  for (const auto& t : block.Transactions()) txHashes.push_back(t->Hash());
  indexBlockLocked(block, nullptr, txHashes);
}

void Blockchain::indexBlockLocked(const Block& block, const Hash32* blockHash, std::span<const Hash32> txHashes) {
  balances.Apply(block);
  // Every caller appends the block to the chain first.
  addresses.Apply(chain.back(), blockHash ? *blockHash : block.Hash(), txHashes);
  for (const auto& t : block.Transactions()) {
    if (t->Sender() == MINING_SENDER && t->Recipient() == blockchainAddress) {
      ++rewardsToMeCount;
      rewardsToMeSum = WrapAdd(rewardsToMeSum, t->Value());
    }
  }
}

void Blockchain::rebuildStateLocked(std::vector<Hash32> txHashes) {
  // The side thread reads the chain and the hashes, which this thread only
  // reads too until it has joined it, and writes only the address index.
  AddressIndex* const index = &addresses;
  const ChainList* const blocks = &chain;
  const std::vector<Hash32>* const hashes = &txHashes;
  std::optional<std::thread> side;
  try {
    side.emplace([index, blocks, hashes] { index->Rebuild(*blocks, hashes); });
  } catch (const std::system_error&) {
    index->Rebuild(*blocks, hashes);
  }
  rebuildGameStateLocked();
  balances.Rebuild(chain);
  countRewardsToMeLocked();
  std::vector<Hash32> seen(txHashes);
  rebuildSeenLocked(std::move(seen));
  if (side) side->join();
}

void Blockchain::reindexChainLocked(const std::vector<Hash32>* txHashes) {
  balances.Rebuild(chain);
  addresses.Rebuild(chain, txHashes);
  countRewardsToMeLocked();
}

void Blockchain::countRewardsToMeLocked() {
  rewardsToMeCount = 0;
  rewardsToMeSum = 0;
  for (const auto& b : chain) {
    for (const auto& t : b->Transactions()) {
      if (t->Sender() == MINING_SENDER && t->Recipient() == blockchainAddress) {
        ++rewardsToMeCount;
        rewardsToMeSum = WrapAdd(rewardsToMeSum, t->Value());
      }
    }
  }
}

// The node's own address is answered from the tally kept as blocks are
// appended; any other address costs a walk of the chain.
MiningStats Blockchain::statsLocked(const std::string& address) {
  MiningStats s;
  s.Height = tipHeightLocked();
  s.Difficulty = currentDifficulty;
  s.PoolSize = static_cast<int64_t>(pool.Size());
  s.LastBlockTime = chain.back()->Timestamp();
  s.LastBlockHash = chain.back()->HashStr();
  s.LastMiningMs = lastMiningTime / 1000000;
  s.HashAttempts = hashAttempts.load();
  if (address == blockchainAddress) {
    s.BlocksByMe = rewardsToMeCount;
    s.RewardByMe = rewardsToMeSum;
  } else if (!address.empty()) {
    for (const auto& b : chain) {
      for (const auto& t : b->Transactions()) {
        if (t->Sender() == MINING_SENDER && t->Recipient() == address) {
          ++s.BlocksByMe;
          s.RewardByMe = WrapAdd(s.RewardByMe, t->Value());
        }
      }
    }
  }
  s.Busy = false;
  return s;
}

MiningStats Blockchain::StatsForUI(const std::string& address) {
  if (mux.TryLock()) {
    MutexLock lock(&mux, kAdoptLock);
    MiningStats s = statsLocked(address);
    lock.Unlock();
    statsCache.store(std::make_shared<const MiningStats>(s));
    return s;
  }
  std::shared_ptr<const MiningStats> cached = statsCache.load();
  MiningStats s = cached ? *cached : MiningStats{};
  s.Busy = true;
  s.HashAttempts = hashAttempts.load();
  return s;
}

}  // namespace varnak
