// Fork choice: adopt a candidate chain with more work (or equal work and a
// smaller tip hash) that holds the checkpointed block; checkpoints offered by peers.
#include <algorithm>
#include <span>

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
  // One walk of our chain at a time: a caller that waited takes the state the
  // walk before it made, when that covers the chain.
  MutexLock walking(&ownWalkMu);
  ChainList ours;
  {
    MutexLock lock(&mux);
    if (ownWalk && WalkCoversChainEndingIn(*ownWalk, chain.size(), *chain.back())) return ownWalk;
    if (ownWalk && (!kept || WalkedBlocks(*ownWalk) > WalkedBlocks(*kept))) kept = ownWalk;
    ours = chain;
  }
  ChainJudgement own = JudgeChainFromAt(ours, kept, oracle, NowNanos());
  MutexLock lock(&mux);
  const bool unchanged = chain.size() == ours.size() && chain.back() == ours.back();
  if (!own.verdict.ok()) {
    if (unchanged) ownWalkRefusedTip = ours.back();
    return nullptr;
  }
  if (unchanged) replaceOwnWalkLocked(own.state);
  return own.state;
}

void Blockchain::replaceOwnWalkLocked(std::shared_ptr<const ChainWalkState> state) {
  if (ownWalk && ownWalk != state) ownWalkBefore = std::move(ownWalk);
  ownWalk = std::move(state);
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
  if (!judged.verdict.ok()) {
    CountCandidateRefused(judged.verdict);
    return ChainAdoption::kRefused;
  }
  // The state's list holds the candidate's blocks (or equal ones it already
  // held), in chunks it shares with the kept states.
  const CoveredBlocks& blocks = WalkedChain(*judged.state);
  const ChainAdoption verdict = adoptIfBetter(blocks, chainWork(candidate));
  if (verdict == ChainAdoption::kAdopted) keepWalk(blocks, std::move(judged.state));
  return verdict;
}

void Blockchain::keepWalk(const CoveredBlocks& adopted, std::shared_ptr<const ChainWalkState> state) {
  MutexLock lock(&mux);
  // Unless the chain changed again since it was adopted.
  if (chain.size() != adopted.size() || chain.back() != adopted.back()) return;
  replaceOwnWalkLocked(std::move(state));
  ownWalkRefusedTip = nullptr;
}

const BigInt& Blockchain::ownWorkLocked() {
  const bool covers = workLength > 0 && workLength <= chain.size() && chain[workLength - 1] == workTip;
  if (!covers) {
    workTotal = BigInt();
    workLength = 0;
  }
  if (workLength < chain.size()) {
    const std::span<const BlockPtr> added = std::span<const BlockPtr>(chain).subspan(workLength);
    workTotal += chainWorkFrom(added, static_cast<int64_t>(workLength));
    workLength = chain.size();
    workTip = chain.back();
  }
  return workTotal;
}

ChainAdoption Blockchain::adoptIfBetter(const CoveredBlocks& candidate, const BigInt& candidateWork,
                                        const WalkedHashes* hashes) {
  const std::string candidateTip = candidate.back()->HashStr();

  MutexLock lock(&mux);
  if (!betterChain(candidateWork, candidateTip, ownWorkLocked(), chain.back()->HashStr())) {
    return ChainAdoption::kNotBetter;
  }
  if (!chainSatisfiesCheckpointLocked(candidate)) {
    Logf("Aday zincir checkpoint ile çelişiyor, reddedildi (uzunluk {})", candidate.size());
    CountCandidateRefusedByCheckpoint();
    return ChainAdoption::kRefused;
  }
  // Blocks compared field by field, as judgeCandidate does: the same block
  // without encoding and hashing two of them under the lock.
  if (candidate.size() > chain.size() && SameBlock(*candidate[chain.size() - 1], *chain.back())) {
    appendExtensionLocked(candidate, hashes);
    // A failed save is logged by saveLocked; the adopted blocks stay and the
    // next save writes them, so adoption is still reported.
    saveLocked().IgnoreError();
    Logf("Zincir değiştirildi ({} blok)", chain.size());
    return ChainAdoption::kAdopted;
  }
  ChainList old = std::move(chain);
  chain = ChainList();
  chain.reserve(CapacityWithRoom(candidate.size()));
  for (size_t i = 0; i < candidate.size(); ++i) chain.push_back(candidate[i]);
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
void Blockchain::appendExtensionLocked(const CoveredBlocks& candidate, const WalkedHashes* hashes) {
  const size_t from = chain.size();
  // The walk's hashes serve when they are of exactly these blocks.
  size_t txCount = 0;
  for (size_t i = from; i < candidate.size(); ++i) txCount += candidate[i]->Transactions().size();
  const bool given = hashes && hashes->firstBlock == from && hashes->blocks.size() == candidate.size() - from &&
                     hashes->transactions.size() == txCount;
  std::vector<Hash32> added;
  added.reserve(txCount);
  for (size_t i = from; i < candidate.size(); ++i) {
    const BlockPtr& b = candidate[i];
    chain.push_back(b);
    applyBlockGameStateLocked(*b, static_cast<int64_t>(i));
    const size_t first = added.size();
    if (given) {
      const auto txs = std::span<const Hash32>(hashes->transactions).subspan(first, b->Transactions().size());
      added.insert(added.end(), txs.begin(), txs.end());
      indexBlockLocked(*b, &hashes->blocks[i - from], txs);
    } else {
      for (const auto& t : b->Transactions()) added.push_back(t->Hash());
      indexBlockLocked(*b, nullptr, std::span<const Hash32>(added).subspan(first));
    }
  }
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  seenTransactions.InsertSorted(added);
  currentDifficulty = syncDifficultyFromChain(chain);
  prunePoolLocked([&added](const Hash32& h) { return std::binary_search(added.begin(), added.end(), h); });
  const size_t pooled = pool.Size();
  filterPoolByBalanceLocked();
  if (pool.Size() != pooled) rebuildSeenLocked();
  publishTipLocked();
}

size_t Blockchain::PrepareOwnWalk() {
  // walkOwnChain returns the kept state when it already covers the chain.
  std::shared_ptr<const ChainWalkState> made = walkOwnChain(nullptr, GameOracleKey());
  return made ? WalkedBlocks(*made) : 0;
}

std::vector<ChainMark> Blockchain::Locator() {
  MutexLock lock(&mux);
  std::vector<ChainMark> marks;
  const int64_t tip = tipHeightLocked();
  for (int64_t back = 0; tip - back > 0; back = back == 0 ? 1 : back * 2) {
    marks.push_back(ChainMark{tip - back, chain[static_cast<size_t>(tip - back)]->Hash()});
  }
  marks.push_back(ChainMark{0, chain.front()->Hash()});
  return marks;
}

ChainMark Blockchain::HighestShared(const std::vector<ChainMark>& marks) {
  MutexLock lock(&mux);
  ChainMark best;
  for (const ChainMark& m : marks) {
    if (m.height <= best.height || m.height < 0 || m.height >= static_cast<int64_t>(chain.size())) continue;
    if (chain[static_cast<size_t>(m.height)]->Hash() == m.hash) best = m;
  }
  return best;
}

BlockRangeSnapshot Blockchain::BlocksFrom(int64_t from, uint64_t maxBytes) {
  MutexLock lock(&mux);
  BlockRangeSnapshot snap;
  snap.tipHeight = tipHeightLocked();
  const auto published = tipSnapshot.load();
  snap.tipHash = published && published->Last == chain.back() ? published->LastHash : chain.back()->HashStr();
  snap.from = from;
  if (from < 0 || from > snap.tipHeight) return snap;
  const size_t first = static_cast<size_t>(from);
  snap.file = chainFile.RangeView(chain, first, maxBytes, &snap.count);
  if (snap.file) return snap;
  // A block takes at least this many bytes, so no more of them can fit.
  constexpr uint64_t kSmallestBlock = 64;
  const size_t most = static_cast<size_t>(std::min<uint64_t>(chain.size() - first, maxBytes / kSmallestBlock + 1));
  snap.blocks.assign(chain.begin() + static_cast<std::ptrdiff_t>(first),
                     chain.begin() + static_cast<std::ptrdiff_t>(first + most));
  return snap;
}

size_t ChainCandidate::Length() const {
  return blocks.empty() && state ? WalkedBlocks(*state) : blocks.size();
}

BlockPtr ChainCandidate::Tip() const {
  if (!blocks.empty()) return blocks.back();
  return state && WalkedBlocks(*state) > 0 ? WalkedChain(*state).back() : nullptr;
}

bool Blockchain::StartCandidate(const ChainMark& shared, ChainCandidate* out) {
  out->blocks.clear();
  out->work = BigInt();
  out->state.reset();
  if (shared.height < 0) return true;
  std::shared_ptr<const ChainWalkState> kept;
  std::shared_ptr<const ChainWalkState> before;
  BlockPtr ourTip;
  BlockPtr refusedTip;
  size_t ourLength = 0;
  bool keptCovers = false;
  const size_t length = static_cast<size_t>(shared.height) + 1;
  {
    MutexLock lock(&mux);
    if (length > chain.size() || chain[length - 1]->Hash() != shared.hash) return false;
    // At our tip with a kept state of our chain, the candidate is that
    // state's blocks: nothing of the chain is copied.
    keptCovers = length == chain.size() && ownWalk && WalkCoversChainEndingIn(*ownWalk, length, *chain.back());
    if (!keptCovers) out->blocks.assign(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(length));
    out->work = ownWorkLocked();
    if (length < chain.size()) {
      out->work = out->work - chainWorkFrom(std::span<const BlockPtr>(chain).subspan(length),
                                            static_cast<int64_t>(length));
    }
    kept = ownWalk;
    before = ownWalkBefore;
    ourTip = chain.back();
    ourLength = chain.size();
    refusedTip = ownWalkRefusedTip;
  }
  if (keptCovers) {
    out->state = std::move(kept);
    return true;
  }
  const std::optional<PublicKey> oracle = GameOracleKey();
  // A state that covers exactly the candidate's blocks stands for them.
  auto take = [out](std::shared_ptr<const ChainWalkState> state) {
    out->state = std::move(state);
    if (out->state && WalkCoversChainEndingIn(*out->state, out->blocks.size(), *out->blocks.back())) {
      ChainList().swap(out->blocks);
    }
  };
  if (length == ourLength) {
    // The candidate starts at our tip: the kept state of our chain, brought
    // up to it (the chain may have grown since; the state then covers more
    // than the candidate and is continued only where it matches).
    if (refusedTip != ourTip) take(walkOwnChain(std::move(kept), oracle));
    return true;
  }
  // The shared block lies inside our chain: the state at it is made from our
  // own blocks, never taken from the peer, continuing a kept state that
  // covers a prefix of them (the one before the last, after a competing block
  // at our height), else walking them all.
  std::shared_ptr<const ChainWalkState> from;
  for (const auto& s : {kept, before}) {
    if (s && WalkedBlocks(*s) <= length && (!from || WalkedBlocks(*s) > WalkedBlocks(*from))) from = s;
  }
  ChainJudgement own = JudgeChainFromAt(out->blocks, from, oracle, NowNanos());
  if (own.verdict.ok()) take(std::move(own.state));
  return true;
}

ChainAdoption Blockchain::ExtendCandidate(ChainCandidate& c, const ChainList& more, ChainVerdict* why) {
  if (more.empty()) return c.Length() == 0 ? ChainAdoption::kRefused : ChainAdoption::kNotBetter;
  JudgedCandidate judged;
  if (!JudgeExtension(c, more, GameOracleKey(), &judged, why)) return ChainAdoption::kRefused;
  return AdoptJudged(judged);
}

bool Blockchain::JudgeExtension(ChainCandidate& c, const ChainList& more, const std::optional<PublicKey>& oracle,
                                JudgedCandidate* out, ChainVerdict* why) {
  *out = JudgedCandidate{};
  if (more.empty()) {
    if (why) *why = ChainVerdict{ChainRefusal::kEmpty, TxRefusal::kNone};
    return false;
  }
  const size_t before = c.Length();
  auto hashes = std::make_shared<WalkedHashes>();
  ChainJudgement judged;
  if (c.blocks.empty() && c.state) {
    // The state covers the candidate: the walk reads its last blocks and the new ones.
    judged = JudgeContinuationAt(c.state, more, oracle, NowNanos(), hashes.get());
  } else {
    c.blocks.insert(c.blocks.end(), more.begin(), more.end());
    judged = JudgeChainFromAt(c.blocks, c.state, oracle, NowNanos(), hashes.get());
    if (!judged.verdict.ok()) c.blocks.resize(before);
  }
  if (!judged.verdict.ok()) {
    CountCandidateRefused(judged.verdict);
    if (why) *why = judged.verdict;
    return false;
  }
  // The new state covers the whole candidate and stands for its blocks.
  c.state = std::move(judged.state);
  ChainList().swap(c.blocks);
  c.work += chainWorkFrom(std::span<const BlockPtr>(more), static_cast<int64_t>(before));
  out->state = c.state;
  out->work = c.work;
  out->hashes = std::move(hashes);
  return true;
}

ChainAdoption Blockchain::AdoptJudged(const JudgedCandidate& judged) {
  if (!judged.state) return ChainAdoption::kRefused;
  // The walk's state holds the list of the blocks it covers: the candidate as
  // it was judged, whatever was added to it since.
  const CoveredBlocks& blocks = WalkedChain(*judged.state);
  const ChainAdoption verdict = adoptIfBetter(blocks, judged.work, judged.hashes.get());
  if (verdict == ChainAdoption::kAdopted) keepWalk(blocks, judged.state);
  return verdict;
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
