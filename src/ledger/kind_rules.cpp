/*
 * Turns a type text into a TxKind and checks the fixed amounts, recipient and payload form that go
 * with it. Both functions work on their arguments alone and keep no state.
 */
#include "ledger/kind_rules.h"

#include "ledger/economy.h"
#include "ledger/game.h"

namespace varnak {

TxKind ParseTxKind(std::string_view type) {
  if (type.empty()) return TxKind::kPayment;
  if (type == TX_TYPE_CLAIM_HEX) return TxKind::kClaimHex;
  if (type == TX_TYPE_TRANSFER_HEX) return TxKind::kTransferHex;
  if (type == TX_TYPE_MINT_ITEM) return TxKind::kMintItem;
  if (type == TX_TYPE_TRANSFER_ITEM) return TxKind::kTransferItem;
  if (type == TX_TYPE_PLAY_REWARD) return TxKind::kPlayReward;
  return TxKind::kUnknown;
}

// The first broken rule decides the refusal, so the order of the tests is visible to callers: a
// claim with both a wrong value and a wrong recipient is reported as kClaimFee.
TxRefusal kindRuleRefusal(std::string_view type, int64_t value, int64_t fee, std::string_view recipient,
                          std::string_view payload) {
  switch (ParseTxKind(type)) {
    case TxKind::kPayment:
      if (!payload.empty()) return TxRefusal::kPaymentWithPayload;
      if (value < 1 || fee < 0) return TxRefusal::kBadAmount;
      return TxRefusal::kNone;
    case TxKind::kClaimHex:
      if (value != CLAIM_FEE || fee < 0) return TxRefusal::kClaimFee;
      if (recipient != BURN_ADDRESS) return TxRefusal::kClaimNotBurned;
      return TxRefusal::kNone;
    case TxKind::kMintItem:
      // A negative fee shares the refusal of a wrong value, here and in the other kinds.
      if (value != MINT_FEE || fee < 0) return TxRefusal::kMintFee;
      if (recipient != BURN_ADDRESS) return TxRefusal::kMintNotBurned;
      if (!parseItemMintPayload(payload)) return TxRefusal::kBadMintPayload;
      return TxRefusal::kNone;
    case TxKind::kTransferHex:
      if (value != 0 || fee < 0) return TxRefusal::kLandTransferValue;
      return TxRefusal::kNone;
    case TxKind::kTransferItem:
      if (value != 0 || fee < 0) return TxRefusal::kItemTransferValue;
      if (!parseItemTransferPayload(payload)) return TxRefusal::kBadItemTransferPayload;
      return TxRefusal::kNone;
    case TxKind::kPlayReward:
      // Unlike the other kinds, a reward must carry no fee at all, so a fee of 1 is refused.
      if (value < 1 || fee != 0) return TxRefusal::kRewardAmount;
      return TxRefusal::kNone;
    case TxKind::kUnknown:
      break;
  }
  // Reached through kUnknown, and also by a value outside the enum, so nothing falls through as
  // accepted.
  return TxRefusal::kUnknownType;
}

}  // namespace varnak
