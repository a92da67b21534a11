// Validation of a whole chain received from elsewhere. The ledger's entry
// points (Blockchain::ValidChain, ValidChainWithOracle) are declared in
// blockchain.h; this header adds the form with an explicit clock reading, so
// the two-hour rule for block timestamps can be judged at a chosen moment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/keys.h"
#include "ledger/block.h"
#include "ledger/pow.h"
#include "ledger/refusal.h"

namespace varnak {

// The whole-chain test, with nowNS (nanoseconds since 1970) standing in for
// the validating node's clock: from the economy fork on a block may lie at
// most MAX_FUTURE_NS ahead of nowNS. oracle is the key play rewards must be
// signed with; none makes every play reward invalid. Pure: reads only its
// arguments and the two fork heights; logs nothing and takes no lock.
bool ValidChainWithOracleAt(const ChainList& candidate, const std::optional<PublicKey>& oracle, int64_t nowNS);

// Why a chain is invalid: the first rule the walk finds broken, in block
// order. Signatures are checked after the walk, so a bad signature is
// reported only when every other rule holds.
enum class ChainRefusal {
  kNone,
  kEmpty,
  kNullEntry,            // a list built in memory with a null block or transaction
  kGenesisTransactions,  // the genesis block holds transactions
  kBrokenLink,           // previous hash is not the predecessor's hash
  kWrongDifficulty,      // from the economy fork: not the scheduled difficulty
  kBadTimestamp,         // from the economy fork: not after the median time past, or too far ahead
  kProofNotMet,
  kRewardForm,           // a block reward with a key, signature, type, payload or fee
  kRewardCount,          // not exactly one block reward
  kRewardValue,          // the reward is not the height's reward plus the block's fees
  kTransaction,          // a transaction breaks the rule in ChainVerdict::tx
};

struct ChainVerdict {
  ChainRefusal reason = ChainRefusal::kNone;
  TxRefusal tx = TxRefusal::kNone;  // with kTransaction: the transaction's rule

  bool ok() const { return reason == ChainRefusal::kNone; }
  bool operator==(const ChainVerdict&) const = default;
};

// ValidChainWithOracleAt with the reason: ok() exactly when that is true.
ChainVerdict JudgeChainAt(const ChainList& candidate, const std::optional<PublicKey>& oracle, int64_t nowNS);

// The state of the rules after a valid chain: balances, land, items, the
// transactions met and the game pool, with the blocks it covers. Immutable
// once made and shared between threads; a chain extending the covered one is
// judged from it by walking only the new blocks.
class ChainWalkState;

// The blocks a walk state covers, genesis first, in chunks that states share:
// a walk that continues another state shares that state's full chunks of the
// same block objects, so the states of a sync's successive judgements (and
// the ones a ledger keeps) hold one list between them, not one each.
class CoveredBlocks {
 public:
  static constexpr size_t kChunk = 4096;

  CoveredBlocks() = default;
  // The blocks of `list`; `prefix`, when given, lends the chunks that hold
  // exactly the list's own block objects at their places.
  CoveredBlocks(const ChainList& list, const CoveredBlocks* prefix);
  // The blocks of `prefix` followed by `more`, sharing prefix's full chunks.
  CoveredBlocks(const CoveredBlocks& prefix, std::span<const BlockPtr> more);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const BlockPtr& operator[](size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }
  const BlockPtr& back() const { return (*this)[size_ - 1]; }
  // How many chunks this list shares with `other` (the same chunk objects).
  size_t SharedChunks(const CoveredBlocks& other) const;

 private:
  std::vector<std::shared_ptr<const std::vector<BlockPtr>>> chunks_;
  size_t size_ = 0;
};

struct ChainJudgement {
  ChainVerdict verdict;
  // With an ok verdict: the state at the candidate's tip (for keeping).
  std::shared_ptr<const ChainWalkState> state;
};

// The verdict of JudgeChainAt, always. When `from` covers a prefix of the
// candidate (the same blocks, walked with the same oracle key and fork
// heights) only the blocks after that prefix are walked: the prefix held
// every rule when it was walked, and the rules depend on the clock only
// through the bound on future timestamps, which only loosens as time passes.
// Otherwise the whole candidate is walked. `from` may be null.
// With `hashes`, an accepted walk also leaves there the hashes it computed for
// the blocks it walked: those blocks' own and their transactions', in chain
// order, so that adopting the blocks need not compute them again.
struct WalkedHashes {
  size_t firstBlock = 0;  // the height of the first block walked
  std::vector<Hash32> blocks;
  std::vector<Hash32> transactions;
};
ChainJudgement JudgeChainFromAt(const ChainList& candidate, const std::shared_ptr<const ChainWalkState>& from,
                                const std::optional<PublicKey>& oracle, int64_t nowNS,
                                WalkedHashes* hashes = nullptr);

// The verdict JudgeChainFromAt gives on the blocks `from` covers followed by
// `more` (and the state at their end), without a list of the whole chain: the
// walk reads the last `window` blocks the state covers (at least the eleven
// the rules look back on) and the new ones, so a candidate that grows by a
// block costs that block, not the chain. A short chain, or a state walked
// under other rules, is judged as JudgeChainFromAt judges the whole list.
// `from` must not be null.
// The rules look back on the median-time window and the difficulty window.
inline constexpr size_t kContinuationWindowMin =
    static_cast<size_t>(std::max(MEDIAN_TIME_WINDOW, DIFFICULTY_ADJUSTMENT_INTERVAL));
inline constexpr size_t kContinuationWindow = 16;
ChainJudgement JudgeContinuationAt(const std::shared_ptr<const ChainWalkState>& from, const ChainList& more,
                                   const std::optional<PublicKey>& oracle, int64_t nowNS,
                                   WalkedHashes* hashes = nullptr, size_t window = kContinuationWindow);

// The number of blocks the state covers.
size_t WalkedBlocks(const ChainWalkState& state);
// The blocks the state covers, genesis first.
const CoveredBlocks& WalkedChain(const ChainWalkState& state);
// True when the state covers exactly `length` blocks ending in a block equal
// to `tip` (the tip's previous hash then commits to every block before it).
bool WalkCoversChainEndingIn(const ChainWalkState& state, size_t length, const Block& tip);
// Field-by-field equality, transactions included.
bool SameBlock(const Block& a, const Block& b);

// Validation remembers, by transaction hash, the signatures it has found
// valid, so a chain seen again costs no ECDSA work for them. Tests and
// benchmarks that measure the first validation forget them first.
void ForgetVerifiedSignaturesForTest();

// The blocks this process's walks have set out to apply the rules to (the
// blocks after the covered prefix when a walk continues a state).
uint64_t BlocksWalkedForTest();

}  // namespace varnak
