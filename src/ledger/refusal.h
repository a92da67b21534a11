// Why the ledger refuses a transaction: one value per rule, so a caller (and a
// test) learns which rule fired. The rules return the value; the log line of
// each is chosen at the edge, from one table (RefusalLogLine).
#pragma once

#include <string_view>

namespace varnak {

enum class TxRefusal {
  kNone,  // admitted
  // Before anything else.
  kTypedBeforeGameFork,
  kPayloadTooLarge,
  kNoTimestamp,
  kNoKeyOrSignature,
  // The kind's own fields.
  kPaymentWithPayload,
  kBadAmount,
  kClaimFee,
  kClaimNotBurned,
  kMintFee,
  kMintNotBurned,
  kBadMintPayload,
  kLandTransferValue,
  kItemTransferValue,
  kBadItemTransferPayload,
  kRewardAmount,
  kUnknownType,
  // Against the ledger's state and the pool.
  kItemNotSenders,
  kItemPending,
  kKeyNotSender,
  kBadRecipient,
  kBadLandPayload,
  kLandPending,
  kLandNotSenders,
  kCapitalTransfer,
  kLandOwned,
  kReplay,
  kBadSignature,
  kNotEnoughBalance,
  // Play rewards.
  kRewardSender,
  kNoOracleKey,
  kRewardNotOracle,
  kRewardBadRecipient,
  kRewardBadSignature,
  kRewardBudget,
  // The node could not keep the admitted transaction on disk.
  kNotDurable,
};

// The ledger's log line for the refusal, byte for byte; empty for kNone.
std::string_view RefusalLogLine(TxRefusal reason);

// The outcome of admitting one transaction: admitted, or refused for one
// reason. True when admitted.
class AdmissionResult {
 public:
  AdmissionResult(TxRefusal reason = TxRefusal::kNone) : reason_(reason) {}  // NOLINT: a reason is a result
  TxRefusal reason() const { return reason_; }
  bool ok() const { return reason_ == TxRefusal::kNone; }
  explicit operator bool() const { return ok(); }

 private:
  TxRefusal reason_;
};

}  // namespace varnak
