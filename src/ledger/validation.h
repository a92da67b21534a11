// Validation of a whole chain received from elsewhere. The ledger's entry
// points (Blockchain::ValidChain, ValidChainWithOracle) are declared in
// blockchain.h; this header adds the form with an explicit clock reading, so
// the two-hour rule for block timestamps can be judged at a chosen moment.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/keys.h"
#include "ledger/block.h"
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

// Validation remembers, by transaction hash, the signatures it has found
// valid, so a chain seen again costs no ECDSA work for them. Tests and
// benchmarks that measure the first validation forget them first.
void ForgetVerifiedSignaturesForTest();

}  // namespace varnak
