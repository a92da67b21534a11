// Fork choice: adopt a candidate chain with more work (or equal work and a
// smaller tip hash) that holds the checkpointed block; checkpoints offered by peers.
#include <algorithm>

#include "core/log.h"
#include "ledger/blockchain.h"
#include "ledger/validation.h"

namespace varnak {

bool betterChain(const BigInt& candidateWork, const std::string& candidateTip, const BigInt& currentWork,
                 const std::string& currentTip) {
  if (candidateWork != currentWork) return candidateWork > currentWork;
  return candidateTip < currentTip;
}

bool Blockchain::ConsiderChain(const ChainList& candidate) { return JudgeChain(candidate) == ChainAdoption::kAdopted; }

std::shared_ptr<const ChainWalkState> Blockchain::walkOwnChain(std::shared_ptr<const ChainWalkState> kept,
                                                               const std::optional<PublicKey>& oracle) {
  const ChainList ours = GetBlocks();
  ChainJudgement own = JudgeChainFromAt(ours, kept, oracle, NowNanos());
  MutexLock lock(&mux);
  const bool unchanged = chain.size() == ours.size() && chain.back() == ours.back();
  if (!own.verdict.ok()) {
    if (unchanged) ownWalkRefusedTip = ours.back();
    return nullptr;
  }
  if (unchanged) ownWalk = own.state;
  return own.state;
}

ChainJudgement Blockchain::judgeCandidate(const ChainList& candidate) {
  const std::optional<PublicKey> oracle = GameOracleKey();
  std::shared_ptr<const ChainWalkState> kept;
  BlockPtr ourTip;
  BlockPtr refusedTip;
  size_t ourLength = 0;
  {
    MutexLock lock(&mux);
    kept = ownWalk;
    ourTip = chain.back();
    ourLength = chain.size();
    refusedTip = ownWalkRefusedTip;
  }
  // Blocks never change once in the chain, so the tip's previous hash ties
  // the candidate's prefix to ours; the walk compares the prefix block for
  // block with the blocks the kept state covers before it relies on it.
  const Block* atOurTip = candidate.size() > ourLength ? candidate[ourLength - 1].get() : nullptr;
  const bool extendsOurs = atOurTip && SameBlock(*atOurTip, *ourTip);
  if (extendsOurs && refusedTip != ourTip && !(kept && WalkCoversChainEndingIn(*kept, ourLength, *ourTip))) {
    kept = walkOwnChain(std::move(kept), oracle);
  }
  return JudgeChainFromAt(candidate, kept, oracle, NowNanos());
}

ChainAdoption Blockchain::JudgeChain(const ChainList& candidate) {
  if (candidate.empty()) return ChainAdoption::kRefused;
  ChainJudgement judged = judgeCandidate(candidate);
  if (!judged.verdict.ok()) return ChainAdoption::kRefused;
  const ChainAdoption verdict = adoptIfBetter(candidate);
  if (verdict == ChainAdoption::kAdopted) keepWalk(candidate, std::move(judged.state));
  return verdict;
}

void Blockchain::keepWalk(const ChainList& adopted, std::shared_ptr<const ChainWalkState> state) {
  MutexLock lock(&mux);
  // Unless the chain changed again since it was adopted.
  if (chain.size() != adopted.size() || chain.back() != adopted.back()) return;
  ownWalk = std::move(state);
  ownWalkRefusedTip = nullptr;
}

ChainAdoption Blockchain::adoptIfBetter(const ChainList& candidate) {
  const BigInt candidateWork = chainWork(candidate);
  const std::string candidateTip = candidate.back()->HashStr();

  MutexLock lock(&mux);
  if (!betterChain(candidateWork, candidateTip, chainWork(chain), chain.back()->HashStr())) {
    return ChainAdoption::kNotBetter;
  }
  if (!chainSatisfiesCheckpointLocked(candidate)) {
    Logf("Aday zincir checkpoint ile çelişiyor, reddedildi (uzunluk {})", candidate.size());
    return ChainAdoption::kRefused;
  }
  // Blocks compared field by field, as judgeCandidate does: the same block
  // without encoding and hashing two of them under the lock.
  if (candidate.size() > chain.size() && SameBlock(*candidate[chain.size() - 1], *chain.back())) {
    appendExtensionLocked(candidate);
    // A failed save is logged by saveLocked; the adopted blocks stay and the
    // next save writes them, so adoption is still reported.
    saveLocked().IgnoreError();
    Logf("Zincir değiştirildi ({} blok)", chain.size());
    return ChainAdoption::kAdopted;
  }
  ChainList old = std::move(chain);
  chain = candidate;
  currentDifficulty = syncDifficultyFromChain(chain);

  // The new chain's transactions, hashed once (on all cores): they decide
  // which of ours return to the pool and which pooled ones leave it, and the
  // replay set starts from them.
  seenTransactions.Assign(chainTxHashesLocked());
  // Blocks both chains hold carry the same transactions: only ours after
  // them can be missing from the new chain.
  size_t shared = 0;
  while (shared < std::min(old.size(), chain.size()) && SameBlock(*old[shared], *chain[shared])) ++shared;
  std::vector<TransactionPtr> back;
  for (size_t i = shared; i < old.size(); ++i) {
    for (const auto& t : old[i]->Transactions()) {
      if (t->Sender() == MINING_SENDER || seenTransactions.Contains(t->Hash())) continue;
      back.push_back(t);
    }
  }
  if (!back.empty()) {
    pool.Update([&](std::vector<TransactionPtr>& txs) {
      txs.insert(txs.end(), back.begin(), back.end());
      return true;
    });
    Logf("Reorg: terk edilen fork'tan {} işlem havuza geri alındı", back.size());
  }
  prunePoolLocked([this](const Hash32& h) {
    mux.AssertHeld();  // called by prunePoolLocked, under the lock held here
    return seenTransactions.Contains(h);
  });
  rebuildGameStateLocked();
  reindexChainLocked();
  filterPoolByBalanceLocked();
  // The replay set: the new chain, and the pool that stays.
  for (const auto& t : pool.Copy()) seenTransactions.Insert(t->Hash());
  publishTipLocked();
  // A failed save is logged by saveLocked; the adopted chain stays and the
  // next save writes it, so adoption is still reported.
  saveLocked().IgnoreError();
  Logf("Zincir değiştirildi ({} blok)", chain.size());
  return ChainAdoption::kAdopted;
}

// Nothing of our chain is abandoned, so no transaction returns to the pool,
// and the game state, the balances and the replay set, which were in step
// with our chain, only take the new blocks. The replay set held our chain and
// the pool; it now holds the new chain and the pool, except transactions the
// balance filter drops from the pool, for which it is rebuilt (as adopting
// the chain whole rebuilds it).
void Blockchain::appendExtensionLocked(const ChainList& candidate) {
  std::unordered_set<Hash32, Hash32Hasher> added;
  for (size_t i = chain.size(); i < candidate.size(); ++i) {
    const BlockPtr& b = candidate[i];
    chain.push_back(b);
    applyBlockGameStateLocked(*b, static_cast<int64_t>(i));
    indexBlockLocked(*b);
    for (const auto& t : b->Transactions()) {
      const Hash32 h = t->Hash();
      added.insert(h);
      seenTransactions.Insert(h);
    }
  }
  currentDifficulty = syncDifficultyFromChain(chain);
  prunePoolLocked([&added](const Hash32& h) { return added.count(h) != 0; });
  const size_t pooled = pool.Size();
  filterPoolByBalanceLocked();
  if (pool.Size() != pooled) rebuildSeenLocked();
  publishTipLocked();
}

CheckpointOffer Blockchain::OfferCheckpoint(const varnak::Checkpoint& cp) {
  if (!cp.Verify(checkpointPublicKey)) return CheckpointOffer::kBadSignature;
  MutexLock lock(&mux);
  if (checkpoint && cp.Height <= checkpoint->Height) return CheckpointOffer::kNotNewer;
  checkpoint = cp;
  // A failed save is logged by saveLocked; the checkpoint stays in memory and
  // the next save writes it.
  saveLocked().IgnoreError();
  return CheckpointOffer::kAdopted;
}

}  // namespace varnak
