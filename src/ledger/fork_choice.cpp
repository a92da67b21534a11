// Fork choice: adopt a candidate chain with more work (or equal work and a
// smaller tip hash), and resolve conflicts by asking every peer for its chain.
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

bool Blockchain::ConsiderChain(const ChainList& candidate) { return JudgeChain(candidate) == ChainVerdict::kAdopted; }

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

Blockchain::ChainVerdict Blockchain::JudgeChain(const ChainList& candidate) {
  if (candidate.empty()) return ChainVerdict::kRefused;
  ChainJudgement judged = judgeCandidate(candidate);
  if (!judged.verdict.ok()) return ChainVerdict::kRefused;
  const ChainVerdict verdict = adoptIfBetter(candidate);
  if (verdict == ChainVerdict::kAdopted) keepWalk(candidate, std::move(judged.state));
  return verdict;
}

void Blockchain::keepWalk(const ChainList& adopted, std::shared_ptr<const ChainWalkState> state) {
  MutexLock lock(&mux);
  // Unless the chain changed again since it was adopted.
  if (chain.size() != adopted.size() || chain.back() != adopted.back()) return;
  ownWalk = std::move(state);
  ownWalkRefusedTip = nullptr;
}

Blockchain::ChainVerdict Blockchain::adoptIfBetter(const ChainList& candidate) {
  const BigInt candidateWork = chainWork(candidate);
  const std::string candidateTip = candidate.back()->HashStr();

  MutexLock lock(&mux);
  if (!betterChain(candidateWork, candidateTip, chainWork(chain), chain.back()->HashStr())) {
    return ChainVerdict::kNotBetter;
  }
  if (!chainSatisfiesCheckpointLocked(candidate)) {
    Logf("Aday zincir checkpoint ile çelişiyor, reddedildi (uzunluk {})", candidate.size());
    return ChainVerdict::kRefused;
  }
  // Blocks compared field by field, as judgeCandidate does: the same block
  // without encoding and hashing two of them under the lock.
  if (candidate.size() > chain.size() && SameBlock(*candidate[chain.size() - 1], *chain.back())) {
    appendExtensionLocked(candidate);
    saveLocked();
    Logf("Zincir değiştirildi ({} blok)", chain.size());
    return ChainVerdict::kAdopted;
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
  int64_t returned = 0;
  for (size_t i = shared; i < old.size(); ++i) {
    for (const auto& t : old[i]->Transactions()) {
      if (t->Sender() == MINING_SENDER || seenTransactions.Contains(t->Hash())) continue;
      transactionPool.push_back(t);
      ++returned;
    }
  }
  if (returned > 0) Logf("Reorg: terk edilen fork'tan {} işlem havuza geri alındı", returned);
  prunePoolLocked([this](const Hash32& h) {
    mux.AssertHeld();  // called by prunePoolLocked, under the lock held here
    return seenTransactions.Contains(h);
  });
  rebuildGameStateLocked();
  reindexChainLocked();
  filterPoolByBalanceLocked();
  // The replay set: the new chain, and the pool that stays.
  for (const auto& t : transactionPool) seenTransactions.Insert(t->Hash());
  publishTipLocked();
  // A failed save is logged by saveLocked; the adopted chain stays and the
  // next save writes it, so adoption is still reported.
  saveLocked();
  Logf("Zincir değiştirildi ({} blok)", chain.size());
  return ChainVerdict::kAdopted;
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
  const size_t pooled = transactionPool.size();
  filterPoolByBalanceLocked();
  if (transactionPool.size() != pooled) rebuildSeenLocked();
  publishTipLocked();
}

bool Blockchain::ResolveConflicts(std::chrono::steady_clock::time_point askedAt) {
  return resolveRun.Run([this] { return resolveConflictsPass(); }, askedAt);
}

// Each peer's chain is asked for with the entity-tag of the chain it offered
// last time, when that one was judged (adopted or not better): a peer whose
// chain has not changed answers 304 and costs no body and no validation. The
// chain comes gzip-coded from a peer that offers it.
bool Blockchain::resolveConflictsPass() {
  bool replaced = false;
  const std::vector<std::string> peers = Peers();
  peerChainTags.KeepOnly(peers);
  for (const auto& peer : peers) {
    fetchPeerCheckpoint(peer);
    HttpCall call;
    call.url = "http://" + peer + "/chain";
    call.acceptGzip = true;
    const std::string known = peerChainTags.Get(peer);
    if (!known.empty()) call.headers.Set("If-None-Match", known);
    HttpReply r = Call(call);
    if (!r.status.ok()) {
      Logf("UYARI: {} zinciri alınamadı: {}", Quote(peer), r.status.message());
      continue;
    }
    if (r.code != 200) continue;  // 304 among them: the chain judged last time
    ChainList candidate;
    if (Status st = DecodeChainJSON(r.body, &candidate); !st) {
      peerChainTags.Forget(peer);
      Logf("UYARI: {} zinciri çözümlenemedi: {}", Quote(peer), st.message());
      continue;
    }
    const ChainVerdict verdict = JudgeChain(candidate);
    if (verdict == ChainVerdict::kAdopted) replaced = true;
    if (verdict == ChainVerdict::kRefused) {
      peerChainTags.Forget(peer);
    } else {
      peerChainTags.Remember(peer, r.headers.Get("ETag"));
    }
  }
  if (replaced) return true;
  LogLine("Resolve conflicts: zincir korundu");
  return false;
}

void Blockchain::fetchPeerCheckpoint(const std::string& peer) {
  if (!checkpointPublicKey) return;
  HttpReply r = Request("GET", "http://" + peer + "/checkpoint", "");
  if (!r.status.ok() || r.code != 200) return;
  varnak::Checkpoint cp;
  if (!cp.UnmarshalJSON(r.body)) return;
  if (!cp.Verify(checkpointPublicKey)) {
    Logf("UYARI: {} geçersiz imzalı checkpoint gönderdi", Quote(peer));
    return;
  }
  MutexLock lock(&mux);
  if (!checkpoint || cp.Height > checkpoint->Height) {
    checkpoint = cp;
    Logf("Checkpoint güncellendi: yükseklik={} ({} kaynağından)", cp.Height, Quote(peer));
    saveLocked();
  }
}

}  // namespace varnak
