/*
 * Builds transaction drafts from command-line text and signs them. The Build functions parse
 * amounts, choose the type, recipient and payload, and pass the draft through Finish, which runs
 * CheckDraft on it. Text that does not parse comes back as a usage error, while a draft that
 * breaks a rule comes back as refused with the reason. SignDraft is a separate later step that
 * needs a key and does not repeat the checks.
 */
#include "cli/tx_builder.h"

#include <limits>

#include "core/amount.h"
#include "core/json_writer.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "ledger/tx_rules.h"
#include "wallet/wallet.h"

namespace varnak::cli {
namespace {

BuildResult Usage(std::string message) {
  BuildResult r;
  r.kind = BuildResult::Kind::kUsage;
  r.message = std::move(message);
  return r;
}

// Reads a VARNAK text; empty reads as 0 when allowEmpty.
std::optional<int64_t> Amount(std::string_view text, std::string_view what, bool allowEmpty, BuildResult* error) {
  // Lets an omitted fee mean zero; a required amount goes to the parser even when empty.
  if (allowEmpty && text.empty()) return 0;
  ParsedAmount a = ParseVARNAK(text);
  if (!a.ok()) {
    *error = Usage(std::string(what) + ": " + a.status.message());
    return std::nullopt;
  }
  return a.units;
}

// The value is written as a JSON string even when it looks numeric: key "item" with value 7 gives
// the text "7", not a number.
std::string OneKeyPayload(std::string_view key, std::string_view value) {
  JsonWriter w;
  w.BeginObject().Key(key).String(value).EndObject();
  return w.Take();
}

// Checks the draft against the rules the node applies and completes the result.
BuildResult Finish(TxDraft draft) {
  BuildResult r;
  r.message = CheckDraft(draft);
  // An empty message means the draft passed, and kind then keeps its default. The draft is
  // returned in both cases.
  if (!r.message.empty()) r.kind = BuildResult::Kind::kRefused;
  r.draft = std::move(draft);
  return r;
}

BuildResult Typed(std::string_view type, std::string_view recipient, int64_t value, std::string_view fee,
                  std::string payload) {
  BuildResult error;
  auto feeUnits = Amount(fee, "fee", true, &error);
  if (!feeUnits) return error;
  return Finish(TxDraft{std::string(type), std::string(recipient), value, *feeUnits, std::move(payload)});
}

}  // namespace

// The node's own rules for a block past the game fork, and its pool policy,
// read from the same module the node judges with: the draft will be signed by
// the sender's own key (an oracle's for a play reward) and stamped now.
std::string CheckDraft(const TxDraft& draft) {
  // Nothing is signed yet, so the fields describe the transaction as it will be after signing. The
  // timestamp is a fixed placeholder, and the largest possible height selects the rules in force
  // after every fork height.
  TxFields f;
  const TxKind kind = ParseTxKind(draft.type);
  f.sender = kind == TxKind::kPlayReward ? GAME_ORACLE_SENDER : std::string_view();
  f.recipient = draft.recipient;
  f.value = draft.value;
  f.fee = draft.fee;
  f.timestamp = 1;
  f.txType = draft.type;
  f.payload = draft.payload;
  f.hasKeyAndSignature = true;
  f.keyIsSender = true;
  TxSubject subject;
  TxRefusal r = CheckTxFields(f, std::numeric_limits<int64_t>::max(), &subject);
  // Runs only once the field rules pass, because it takes the subject handed to that first check.
  if (r == TxRefusal::kNone) r = CheckAdmissionPolicy(f, subject, {});
  switch (r) {
    case TxRefusal::kNone:
      return {};
    case TxRefusal::kPayloadTooLarge:
      return "the payload is longer than " + std::to_string(MAX_PAYLOAD_BYTES) + " bytes (ERROR: Payload cok buyuk)";
    case TxRefusal::kBadRecipient:
    case TxRefusal::kRewardBadRecipient:
      return "the recipient " + draft.recipient + " is not a valid address";
    case TxRefusal::kBadLandPayload:
      return "the land payload does not name a resolution-9 H3 cell (ERROR: Gecersiz tapu payload'i)";
    default:
      return std::string(RefusalLogLine(r));
  }
}

BuildResult BuildPayment(std::string_view to, std::string_view amount, std::string_view fee) {
  BuildResult error;
  auto value = Amount(amount, "amount", false, &error);
  // Tests whether parsing succeeded, not whether the amount is nonzero; a parsed zero goes on to
  // CheckDraft.
  if (!value) return error;
  return Typed("", to, *value, fee, "");
}

BuildResult BuildLandClaim(std::string_view cell, std::string_view fee) {
  // CLAIM_FEE is the value sent to the burn address; the fee argument is a separate field of the
  // draft.
  return Typed(TX_TYPE_CLAIM_HEX, BURN_ADDRESS, CLAIM_FEE, fee, OneKeyPayload("h3", cell));
}

BuildResult BuildLandTransfer(std::string_view cell, std::string_view to, std::string_view fee) {
  // The value is 0 because the payload names what moves and the recipient field says to whom.
  return Typed(TX_TYPE_TRANSFER_HEX, to, 0, fee, OneKeyPayload("h3", cell));
}

BuildResult BuildItemMint(std::string_view kind, std::string_view fee) {
  return Typed(TX_TYPE_MINT_ITEM, BURN_ADDRESS, MINT_FEE, fee, OneKeyPayload("kind", kind));
}

BuildResult BuildItemTransfer(std::string_view id, std::string_view to, std::string_view fee) {
  return Typed(TX_TYPE_TRANSFER_ITEM, to, 0, fee, OneKeyPayload("item", id));
}

BuildResult BuildPlayReward(std::string_view to, std::string_view amount, std::string_view payload) {
  BuildResult error;
  auto value = Amount(amount, "amount", false, &error);
  if (!value) return error;
  // Skips Typed because a reward takes no fee text: its fee is always 0, and the payload is passed
  // on exactly as given.
  return Finish(TxDraft{std::string(TX_TYPE_PLAY_REWARD), std::string(to), *value, 0, std::string(payload)});
}

// The sender must be the address of this key, since CheckDraft judged the draft on that
// assumption. Returns nullopt when no signature can be generated.
std::optional<TransactionRequest> SignDraft(const TxDraft& draft, const PrivateKey& key, const std::string& sender) {
  wallet::UnsignedTransaction tx = wallet::NewTypedTransaction(key, key.pub, sender, draft.recipient, draft.value, draft.fee,
                                                       draft.type, draft.payload);
  std::optional<Signature> sig = tx.GenerateSignature();
  if (!sig) return std::nullopt;
  return tx.SignedRequest(*sig);
}

}  // namespace varnak::cli
