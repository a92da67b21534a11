/*
 * Decides whether a transaction may stand and what it changes. The type text is turned into a kind
 * once; the field check then fills a TxSubject with that kind and the parsed payload, and the
 * state check, the effect and the pool policy all switch on that subject. They must therefore run
 * in that order with the same subject: a default one has kind kUnknown, which the state check
 * refuses. Nothing is kept between calls; balances, land and items are reached through the
 * caller's TxStateView and TxStateChange.
 */
#include "ledger/tx_rules.h"

#include <fmt/format.h>

#include "core/amount.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/game.h"

namespace varnak {

TxKind ParseTxKind(std::string_view type) {
  if (type.empty()) return TxKind::kPayment;
  if (type == TX_TYPE_CLAIM_HEX) return TxKind::kClaimHex;
  if (type == TX_TYPE_TRANSFER_HEX) return TxKind::kTransferHex;
  if (type == TX_TYPE_MINT_ITEM) return TxKind::kMintItem;
  if (type == TX_TYPE_TRANSFER_ITEM) return TxKind::kTransferItem;
  if (type == TX_TYPE_PLAY_REWARD) return TxKind::kPlayReward;
  // Not refused here: below the game fork CheckTxFields answers kTypedBeforeGameFork for such a
  // text, and from the fork on kindFieldsRefusal answers kUnknownType.
  return TxKind::kUnknown;
}

// keyIsSender stays false and key stays null. A caller that leaves them so gets kKeyNotSender for
// an otherwise good payment, and kRewardNotOracle for a play reward once an oracle key is
// configured.
TxFields TxFields::Of(const Transaction& t) {
  TxFields f;
  f.sender = t.Sender();
  f.recipient = t.Recipient();
  f.value = t.Value();
  f.fee = t.Fee();
  f.timestamp = t.Timestamp();
  f.txType = t.TxType();
  f.payload = t.Payload();
  // Only the lengths are tested, so 128 characters that are no readable key still count as
  // present.
  f.hasKeyAndSignature = t.SenderPublicKey().size() == 128 && t.SignatureText().size() == 128;
  return f;
}

TxFields TxFields::OfPooled(const Transaction& t, PublicKey* key) {
  TxFields f = Of(t);
  f.keyIsSender = true;
  // CheckTxState reads the key for play rewards alone, so other kinds skip the parsing: their
  // f.key stays null and *key is left untouched.
  if (ParseTxKind(t.TxType()) == TxKind::kPlayReward) {
    *key = PublicKeyFromString(t.SenderPublicKey());
    f.key = key;
  }
  return f;
}

// The kind is written before the payload is parsed, so after a false return `out` already has its
// kind while the text field for that payload is unchanged.
bool ReadTxSubject(TxKind kind, std::string_view payload, TxSubject* out) {
  out->kind = kind;
  switch (kind) {
    case TxKind::kClaimHex:
    case TxKind::kTransferHex: {
      auto cell = parseLandPayload(payload);
      if (!cell) return false;
      out->cell = std::move(*cell);
      return true;
    }
    case TxKind::kMintItem: {
      auto itemKind = parseItemMintPayload(payload);
      if (!itemKind) return false;
      out->itemKind = std::move(*itemKind);
      return true;
    }
    case TxKind::kTransferItem: {
      auto id = parseItemTransferPayload(payload);
      if (!id) return false;
      out->item = std::move(*id);
      return true;
    }
    case TxKind::kPayment:
    case TxKind::kPlayReward:
    case TxKind::kUnknown:
      return true;
  }
  return true;
}

namespace {

// The rules of the kind's own fields, in the order CheckTxFields lists.
TxRefusal kindFieldsRefusal(const TxFields& tx, TxKind kind, TxSubject* subject) {
  // A break leads to the shared key test below the switch; a play reward returns from inside its
  // case and so skips it.
  switch (kind) {
    case TxKind::kPayment:
      if (!tx.payload.empty()) return TxRefusal::kPaymentWithPayload;
      if (tx.value < 1 || tx.fee < 0) return TxRefusal::kBadAmount;
      break;
    case TxKind::kClaimHex:
      // The fixed price travels as the value, to the burn address; the fee comes on top and counts
      // towards the miner's block reward.
      if (tx.value != CLAIM_FEE || tx.fee < 0) return TxRefusal::kClaimFee;
      if (tx.recipient != BURN_ADDRESS) return TxRefusal::kClaimNotBurned;
      if (!ReadTxSubject(kind, tx.payload, subject)) return TxRefusal::kBadLandPayload;
      break;
    case TxKind::kMintItem:
      if (tx.value != MINT_FEE || tx.fee < 0) return TxRefusal::kMintFee;
      if (tx.recipient != BURN_ADDRESS) return TxRefusal::kMintNotBurned;
      if (!ReadTxSubject(kind, tx.payload, subject)) return TxRefusal::kBadMintPayload;
      break;
    case TxKind::kTransferHex:
      if (tx.value != 0 || tx.fee < 0) return TxRefusal::kLandTransferValue;
      if (!IsValidAddress(tx.recipient)) return TxRefusal::kBadRecipient;
      if (!ReadTxSubject(kind, tx.payload, subject)) return TxRefusal::kBadLandPayload;
      break;
    case TxKind::kTransferItem:
      if (tx.value != 0 || tx.fee < 0) return TxRefusal::kItemTransferValue;
      if (!IsValidAddress(tx.recipient)) return TxRefusal::kBadRecipient;
      if (!ReadTxSubject(kind, tx.payload, subject)) return TxRefusal::kBadItemTransferPayload;
      break;
    case TxKind::kPlayReward:
      // Paid out of the game pool: the sender is no address, and no key of
      // the sender's is tested (the oracle's is, against the state).
      if (tx.sender != GAME_ORACLE_SENDER) return TxRefusal::kRewardSender;
      // ApplyTx debits nobody for a play reward, while the chain walk adds each fee to what the
      // miner must be paid. A fee here would be paid out without anyone having paid it in.
      if (tx.value < 1 || tx.fee != 0) return TxRefusal::kRewardAmount;
      if (!IsValidAddress(tx.recipient)) return TxRefusal::kRewardBadRecipient;
      subject->kind = kind;
      return TxRefusal::kNone;
    case TxKind::kUnknown:
      return TxRefusal::kUnknownType;
  }
  subject->kind = kind;
  // Tested after the payload, so a transaction with both faults is reported for its payload. On
  // kKeyNotSender the subject is already filled in.
  if (!tx.keyIsSender) return TxRefusal::kKeyNotSender;
  return TxRefusal::kNone;
}

}  // namespace

TxRefusal CheckTxFields(const TxFields& tx, int64_t height, TxSubject* subject) {
  TxSubject scratch;
  // The kind rules write through this pointer without testing it, so a caller that passes none
  // gets a local one.
  if (!subject) subject = &scratch;
  *subject = TxSubject{};
  const TxKind kind = ParseTxKind(tx.txType);
  // The fork height itself already admits typed transactions: with a fork at 100, height 99
  // refuses them and 100 does not.
  if (kind != TxKind::kPayment && height < gameForkHeight()) return TxRefusal::kTypedBeforeGameFork;
  if (tx.payload.size() > MAX_PAYLOAD_BYTES) return TxRefusal::kPayloadTooLarge;
  if (tx.timestamp < 1) return TxRefusal::kNoTimestamp;
  if (!tx.hasKeyAndSignature) return TxRefusal::kNoKeyOrSignature;
  return kindFieldsRefusal(tx, kind, subject);
}

TxRefusal CheckTxState(const TxFields& tx, const TxSubject& subject, TxStateView& state) {
  switch (subject.kind) {
    case TxKind::kPlayReward:
      if (!state.OracleKey()) return TxRefusal::kNoOracleKey;
      // The test above guarantees that the oracle key holds a value before it is dereferenced
      // here.
      if (!tx.key || !(*tx.key == *state.OracleKey())) return TxRefusal::kRewardNotOracle;
      // A reward may use up the budget exactly: with 50 left, 50 passes and 51 is refused.
      if (state.PlayBudgetLeft() < tx.value) return TxRefusal::kRewardBudget;
      return TxRefusal::kNone;
    case TxKind::kClaimHex:
      if (state.LandOwner(subject.cell)) return TxRefusal::kLandOwned;
      break;
    case TxKind::kTransferHex: {
      const std::string* owner = state.LandOwner(subject.cell);
      // An unclaimed cell has no owner and gets the same refusal as a cell owned by someone else.
      if (!owner || *owner != tx.sender) return TxRefusal::kLandNotSenders;
      // The capital can never be given away.
      const std::string* capital = state.CapitalOf(std::string(tx.sender));
      if (capital && *capital == subject.cell) return TxRefusal::kCapitalTransfer;
      break;
    }
    case TxKind::kTransferItem: {
      const std::string* owner = state.ItemOwner(subject.item);
      if (!owner || *owner != tx.sender) return TxRefusal::kItemNotSenders;
      break;
    }
    case TxKind::kPayment:
    case TxKind::kMintItem:
      break;
    case TxKind::kUnknown:
      return TxRefusal::kUnknownType;
  }
  // The cast comes before the addition, so the sum is made in 128 bits: a value of
  // 9223372036854775807 with a fee of 1 would overflow in 64. Spending the whole balance is
  // allowed.
  if (state.Spendable(std::string(tx.sender)) < static_cast<TxAmount>(tx.value) + tx.fee)
    return TxRefusal::kNotEnoughBalance;
  return TxRefusal::kNone;
}

void ApplyTx(const TxFields& tx, const TxSubject& subject, const std::string& mintId, TxStateChange& change) {
  const std::string recipient(tx.recipient);
  // Counting the reward lowers PlayBudgetLeft for the next one judged against the same state.
  if (subject.kind == TxKind::kPlayReward) {
    change.AddPlayReward(tx.value);
    change.Credit(recipient, tx.value);
    return;
  }
  const std::string sender(tx.sender);
  // The fee is credited to nobody here; in the chain walk the block reward must include it. A
  // sender paying itself loses just the fee: from 100, value 10 and fee 1 give 89, then 99.
  change.Debit(sender, static_cast<TxAmount>(tx.value) + tx.fee);
  change.Credit(recipient, tx.value);
  switch (subject.kind) {
    case TxKind::kClaimHex:
      change.SetLandOwner(subject.cell, sender);
      change.SetCapitalIfNone(sender, subject.cell);
      break;
    case TxKind::kTransferHex:
      // No capital is set for the recipient: an address that has only received land gets its
      // capital with its first own claim.
      change.SetLandOwner(subject.cell, recipient);
      break;
    case TxKind::kMintItem:
      // The owner is the sender because a mint's recipient is the burn address.
      change.MintItem(mintId, sender, subject.itemKind);
      break;
    case TxKind::kTransferItem:
      change.SetItemOwner(subject.item, recipient);
      break;
    case TxKind::kPayment:
    case TxKind::kPlayReward:
    case TxKind::kUnknown:
      break;
  }
}

TxRefusal CheckAdmissionPolicy(const TxFields& tx, const TxSubject& subject, std::span<const TransactionPtr> pool) {
  switch (subject.kind) {
    case TxKind::kPayment:
      if (!IsValidAddress(tx.recipient)) return TxRefusal::kBadRecipient;
      break;
    case TxKind::kClaimHex:
    case TxKind::kTransferHex:
      // Two waiting claims of one unclaimed cell would each pass CheckTxState, since neither has
      // changed the state yet; this test keeps the second out.
      if (pendingLandOp(pool, subject.cell)) return TxRefusal::kLandPending;
      break;
    case TxKind::kTransferItem:
      if (pendingItemOp(pool, subject.item)) return TxRefusal::kItemPending;
      break;
    case TxKind::kMintItem:
    case TxKind::kPlayReward:
    case TxKind::kUnknown:
      break;
  }
  return TxRefusal::kNone;
}

// The cell and item texts come from `subject`, so it must have been filled by the field check of
// this same transaction.
std::string PoolDropLogLine(TxRefusal reason, const Transaction& t, const TxSubject& subject) {
  switch (reason) {
    case TxRefusal::kRewardBudget:
      return fmt::format("Havuzdan elendi (oyun bütçesi aşımı): {} VARNAK", FormatVARNAK(t.Value()));
    case TxRefusal::kLandOwned:
      return fmt::format("Havuzdan elendi (hücre sahiplenilmiş): {}", subject.cell);
    case TxRefusal::kLandNotSenders:
    case TxRefusal::kCapitalTransfer:
      return fmt::format("Havuzdan elendi (devir geçersiz): {}", subject.cell);
    case TxRefusal::kItemNotSenders:
      return fmt::format("Havuzdan elendi (eşya devri geçersiz): {}", subject.item);
    case TxRefusal::kNotEnoughBalance:
      return fmt::format("Havuzdan elendi (yetersiz bakiye): {} -> {} ({} VARNAK)", t.Sender(), t.Recipient(),
                         FormatVARNAK(t.Value()));
    default:
      break;
  }
  std::string_view why = RefusalLogLine(reason);
  // The prefix is 7 characters long and is cut only when present, so "ERROR: x" is logged as "x".
  if (why.starts_with("ERROR: ")) why.remove_prefix(7);
  return fmt::format("Havuzdan elendi ({}): {}", why, t.HashStr());
}

}  // namespace varnak
