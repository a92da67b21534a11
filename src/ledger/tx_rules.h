// The transaction rules, written once. Every place that judges a transaction
// calls them: admission (against the chain and the pool), the chain walk of
// validation (against the state of the blocks before), pool re-filtering
// after the chain changed, the miner (against the running state of the block
// it builds) and the command-line wallet's checks before it signs.
//
// A transaction is judged in three steps, each returning the first rule it
// finds broken:
//   1. CheckTxFields: its own fields, nothing else, in one fixed order;
//   2. CheckTxState: against a state the caller passes (balances, land,
//      capitals, items, the game pool's budget, the oracle key);
//   3. ApplyTx: its effect on that state, once it passed.
// Replays and the ECDSA check are the callers': the walk meets transaction
// hashes in chain order and verifies signatures in bulk after the walk;
// admission consults its replay set and verifies once the rules hold.
//
// What admission refuses beyond these rules is pool policy, and is named as
// such in CheckAdmissionPolicy: a block holding such a transaction is valid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "ledger/refusal.h"
#include "ledger/transaction.h"

namespace varnak {

// The kinds of transaction. Rules that branch on the type read it once into
// this value and switch over it, so the compiler keeps every switch complete.
// The type text itself stays in the record exactly as sent: it is what is
// signed, hashed, stored and relayed. A text naming no kind is kUnknown,
// which the rules refuse.
enum class TxKind { kPayment, kClaimHex, kTransferHex, kMintItem, kTransferItem, kPlayReward, kUnknown };

// "" is a plain payment; the five game and economy type texts match exactly
// (letter case and spaces included); anything else is kUnknown.
TxKind ParseTxKind(std::string_view type);

// What the rules read of one transaction. The texts are views: the record or
// request they come from outlives the check.
struct TxFields {
  std::string_view sender;
  std::string_view recipient;
  int64_t value = 0;
  int64_t fee = 0;
  int64_t timestamp = 0;
  std::string_view txType;
  std::string_view payload;
  // Both the sender's key and the signature are present in their forms.
  bool hasKeyAndSignature = false;
  // The key derives the sender's address (not read for play rewards).
  bool keyIsSender = false;
  // The sender's key, when it could be read (null otherwise): a play
  // reward's must be the oracle's. It outlives the check.
  const PublicKey* key = nullptr;

  // The fields of a record; a key and signature count as present when their
  // texts have the written length. keyIsSender and key are the caller's to set.
  static TxFields Of(const Transaction& t);
  // The fields of a transaction in the pool. Only admitted transactions enter
  // the pool: admission derived the sender's address from the key, and
  // neither can change since. A play reward's key is read into *key, which
  // outlives the fields.
  static TxFields OfPooled(const Transaction& t, PublicKey* key);
};

// What the field check learned of a transaction: its kind and what its
// payload names.
struct TxSubject {
  TxKind kind = TxKind::kUnknown;
  std::string cell;      // land claim or transfer: the cell text
  std::string item;      // item transfer: the item id
  std::string itemKind;  // item mint: the kind of item
};

// Reads the payload of a transaction of this kind into `out` (which also
// takes the kind); false when a game payload does not parse. Payments and
// play rewards have nothing to read.
bool ReadTxSubject(TxKind kind, std::string_view payload, TxSubject* out);

// The transaction's own fields, for a block at `height`, in this order:
//   typed transaction below the game fork; payload longer than 256 bytes;
//   no timestamp; no key or signature; then by kind:
//   ""              payload empty; value >= 1 and fee >= 0
//   "claim_hex"     value CLAIM_FEE, fee >= 0; recipient the burn address; land payload
//   "mint_item"     value MINT_FEE, fee >= 0; recipient the burn address; item mint payload
//   "transfer_hex"  value 0, fee >= 0; recipient an address; land payload
//   "transfer_item" value 0, fee >= 0; recipient an address; item transfer payload
//   "play_reward"   sender GAME ORACLE; value >= 1, fee exactly 0; recipient an address
//   anything else   unknown type
//   and last, except for play rewards, the key derives the sender's address.
// On kNone, `subject` (when given) holds the kind and what the payload names.
TxRefusal CheckTxFields(const TxFields& tx, int64_t height, TxSubject* subject = nullptr);

// Sums of amounts are exact: taken in 128 bits, never wrapping.
using TxAmount = __int128;

// The state a transaction is judged against.
class TxStateView {
 public:
  virtual ~TxStateView() = default;
  // What the address may spend now.
  virtual TxAmount Spendable(const std::string& address) = 0;
  // Null when the cell is unclaimed / the address has no capital / the item
  // does not exist.
  virtual const std::string* LandOwner(const std::string& cell) = 0;
  virtual const std::string* CapitalOf(const std::string& address) = 0;
  virtual const std::string* ItemOwner(const std::string& id) = 0;
  // What the game pool can still pay: the budget through the block being
  // judged, less every play reward already paid or counted.
  virtual TxAmount PlayBudgetLeft() = 0;
  // The key play rewards must be signed with; none refuses every play reward.
  virtual const std::optional<PublicKey>& OracleKey() = 0;
};

// The transaction against the state, after CheckTxFields passed with
// `subject`, in this order: for a play reward, the oracle key is configured,
// it is the sender's key, and the reward fits the budget; for a land claim,
// the cell is unclaimed; for a land transfer, the sender owns the cell and it
// is not the sender's capital; for an item transfer, the sender owns the
// item; then, for everything but play rewards, the sender can spend value
// plus fee.
TxRefusal CheckTxState(const TxFields& tx, const TxSubject& subject, TxStateView& state);

// Where a transaction's effect is written.
class TxStateChange {
 public:
  virtual ~TxStateChange() = default;
  virtual void Debit(const std::string& address, TxAmount amount) = 0;
  virtual void Credit(const std::string& address, TxAmount amount) = 0;
  virtual void SetLandOwner(const std::string& cell, const std::string& owner) = 0;
  // The first cell an address claims is its capital for good.
  virtual void SetCapitalIfNone(const std::string& address, const std::string& cell) = 0;
  virtual void SetItemOwner(const std::string& id, const std::string& owner) = 0;
  virtual void MintItem(const std::string& id, const std::string& owner, const std::string& kind) = 0;
  virtual void AddPlayReward(int64_t value) = 0;
};

// The transaction's effect: the sender pays value plus fee and the recipient
// receives value (a play reward is paid by the game pool); a claim gives the
// cell to the sender (and makes it the sender's capital if it has none), a
// land transfer gives it to the recipient, a mint makes an item owned by the
// sender whose id is `mintId` (the mint's hash text, read only for mints), an
// item transfer gives the item to the recipient. No rule is tested here.
void ApplyTx(const TxFields& tx, const TxSubject& subject, const std::string& mintId, TxStateChange& change);

// Pool policy: what admission refuses although a block holding it would be
// valid, so that the pool stays unambiguous. In this order: a plain payment's
// recipient must be an address (the chain accepts any text there); at most
// one waiting land operation per cell; at most one waiting transfer per item.
// Admission's state view adds one more: only confirmed coins are spendable, so
// a payment waiting in the pool brings its recipient nothing to spend yet (a
// block may spend what an earlier transaction of the same block brought).
TxRefusal CheckAdmissionPolicy(const TxFields& tx, const TxSubject& subject, std::span<const TransactionPtr> pool);

// The log line of a pool transaction dropped because the chain under the pool
// changed and the transaction no longer holds (re-filtering, or the miner
// leaving it out of its block).
std::string PoolDropLogLine(TxRefusal reason, const Transaction& t, const TxSubject& subject);

}  // namespace varnak
