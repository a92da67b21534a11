// Mining: one attempt turns the pool into the next block; the loop repeats
// attempts while the mining switch is on.
#include <chrono>
#include <thread>

#include "core/log.h"
#include "ledger/blockchain.h"
#include "ledger/forks.h"

namespace varnak {

std::pair<int64_t, int64_t> Blockchain::proofOfWork(const Hash32& prev, const std::vector<TransactionPtr>& txs,
                                                    int64_t difficulty, int64_t timestamp, int64_t height) {
  const auto start = std::chrono::steady_clock::now();
  int64_t nonce = 0;
  const bool economy = height >= economyForkHeight();
  Block candidate;
  candidate.timestamp = timestamp;
  candidate.previousHash = prev;
  candidate.transactions = txs;
  candidate.hasTransactions = true;
  candidate.difficulty = difficulty;
  candidate.miningTime = 0;
  while (true) {
    if (economy) {
      candidate.nonce = nonce;
      if (hashMeetsTarget(difficulty, candidate.Hash())) break;
    } else if (ValidProof(nonce, prev, txs, true, difficulty)) {
      break;
    }
    hashAttempts.fetch_add(1);
    ++nonce;
  }
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  Logf("Mining completed in {} ms with difficulty {} (height {})", elapsed / 1000000, difficulty, height);
  return {nonce, elapsed};
}

bool Blockchain::Mining() {
  std::unique_lock<std::mutex> lock(mux);
  __int128 fees = 0;
  for (const auto& t : transactionPool) fees += t->Fee();
  const int64_t height = static_cast<int64_t>(chain.size());
  const int64_t reward = minerRewardForHeight(height);
  const Hash32 prev = chain.back()->Hash();
  int64_t difficulty = currentDifficulty;
  const bool economy = height >= economyForkHeight();
  if (economy) difficulty = expectedDifficulty(chain, height);

  std::vector<TransactionPtr> txs;
  txs.reserve(transactionPool.size() + 1);
  txs.push_back(Transaction::NewTransaction(std::string(MINING_SENDER), blockchainAddress,
                                            static_cast<int64_t>(reward + fees)));
  for (const auto& t : transactionPool) txs.push_back(std::make_shared<Transaction>(*t));

  int64_t timestamp = NowNanos();
  if (economy) {
    if (chain.back()->Timestamp() >= timestamp) timestamp = chain.back()->Timestamp() + 1;
    const int64_t mtp = medianTimePast(chain);
    if (mtp >= timestamp) timestamp = mtp + 1;
  }
  lock.unlock();

  if (miningHookForTest) miningHookForTest();
  auto [nonce, elapsed] = proofOfWork(prev, txs, difficulty, timestamp, height);

  lock.lock();
  if (chain.back()->Hash() != prev) {
    lock.unlock();
    LogLine("action=mining, status=stale");
    return false;
  }
  if (economy && !timestampLegal(chain, timestamp, NowNanos())) {
    lock.unlock();
    LogLine("action=mining, status=timestamp-rejected");
    return false;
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
    lock.unlock();
    LogLine("action=mining, status=pow-reject");
    return false;
  }
  std::unordered_set<std::string> hashes;
  for (const auto& t : block->Transactions()) {
    const std::string h = t->HashStr();
    hashes.insert(h);
    seenTransactions.insert(h);
  }
  chain.push_back(block);
  applyBlockGameStateLocked(*block, height);
  prunePoolLocked(hashes);
  lastMiningTime = elapsed;
  currentDifficulty = nextDifficultyLocked();
  signCheckpointLocked();
  saveLocked();
  lock.unlock();
  LogLine("action=mining, status=success");
  pushChainToPeers();
  return true;
}

void Blockchain::pushChainToPeers() {
  const std::vector<std::string> peers = Peers();
  if (peers.empty()) return;
  const std::string body = ChainJSON();
  for (const auto& peer : peers) {
    HttpReply r = Request("POST", "http://" + peer + "/submit", body);
    if (!r.status.ok()) {
      Logf("UYARI: zincir {} adresine itilemedi: {}", peer, r.status.message());
      continue;
    }
    Request("PUT", "http://" + peer + "/consensus", "");
  }
}

void Blockchain::StartMining() {
  bool expected = false;
  if (!miningActive.compare_exchange_strong(expected, true)) return;
  std::shared_ptr<Blockchain> self = shared_from_this();
  std::thread([self] { self->miningLoop(); }).detach();
}

void Blockchain::StopMining() {
  miningActive.store(false);
  {
    // Wake a sleeping loop so that it ends now rather than after its pause.
    std::lock_guard<std::mutex> lock(sleepMu);
  }
  sleepCv.notify_all();
  LogLine("Mining durduruldu");
}

void Blockchain::miningLoop() {
  while (miningActive.load()) {
    const bool mined = Mining();
    if (!miningActive.load()) return;
    std::chrono::milliseconds pause(0);
    if (TipHeight() + 1 < economyForkHeight()) {
      int64_t extra;
      {
        std::lock_guard<std::mutex> lock(rndMu);
        extra = static_cast<int64_t>(rnd() % 5000);
      }
      pause = std::chrono::milliseconds(MINING_TIMER_SEC * 1000 + extra);
    } else if (!mined) {
      pause = std::chrono::milliseconds(50);
    }
    if (pause.count() > 0) {
      std::unique_lock<std::mutex> lock(sleepMu);
      sleepCv.wait_for(lock, pause, [this] { return !miningActive.load(); });
    }
  }
}

MiningStats Blockchain::statsLocked(const std::string& address) {
  MiningStats s;
  s.Height = tipHeightLocked();
  s.Difficulty = currentDifficulty;
  s.PoolSize = static_cast<int64_t>(transactionPool.size());
  s.LastBlockTime = chain.back()->Timestamp();
  s.LastBlockHash = chain.back()->HashStr();
  s.LastMiningMs = lastMiningTime / 1000000;
  s.HashAttempts = hashAttempts.load();
  if (!address.empty()) {
    for (const auto& b : chain) {
      for (const auto& t : b->Transactions()) {
        if (t->Sender() == MINING_SENDER && t->Recipient() == address) {
          ++s.BlocksByMe;
          s.RewardByMe += t->Value();
        }
      }
    }
  }
  s.Busy = false;
  return s;
}

MiningStats Blockchain::StatsForUI(const std::string& address) {
  std::unique_lock<std::mutex> lock(mux, std::try_to_lock);
  if (lock.owns_lock()) {
    MiningStats s = statsLocked(address);
    lock.unlock();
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
