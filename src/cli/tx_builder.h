// The transactions varnak-cli makes: each command's fields (type, recipient,
// value, fee, payload) built from what the user typed, checked against the
// ledger's own rules for the kind before anything is signed, then signed over
// the ledger's signing payload into the node API's request body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "crypto/keys.h"
#include "ledger/transaction.h"

namespace varnak::cli {

// The fields of a transaction still to be signed.
struct TxDraft {
  std::string type;       // "" for a plain payment
  std::string recipient;
  int64_t value = 0;
  int64_t fee = 0;
  std::string payload;
};

// Why a transaction was not built: the user typed something that is not an
// amount or an address (a usage error), or the fields break a rule the node
// would refuse them for (a refusal, with the rule).
struct BuildResult {
  enum class Kind { kOk, kUsage, kRefused };
  Kind kind = Kind::kOk;
  std::string message;
  TxDraft draft;

  bool ok() const { return kind == Kind::kOk; }
};

// A plain payment of amount (VARNAK text) with fee (VARNAK text, empty: 0).
BuildResult BuildPayment(std::string_view to, std::string_view amount, std::string_view fee);
// A land claim of the cell: CLAIM_FEE to the burn address, {"h3":cell}.
BuildResult BuildLandClaim(std::string_view cell, std::string_view fee);
// A land transfer of the cell to the new owner: value 0, {"h3":cell}.
BuildResult BuildLandTransfer(std::string_view cell, std::string_view to, std::string_view fee);
// An item mint of the kind: MINT_FEE to the burn address, {"kind":kind}.
BuildResult BuildItemMint(std::string_view kind, std::string_view fee);
// An item transfer to the new owner: value 0, {"item":id}.
BuildResult BuildItemTransfer(std::string_view id, std::string_view to, std::string_view fee);
// A play reward of amount to the player, fee 0, with a free payload.
BuildResult BuildPlayReward(std::string_view to, std::string_view amount, std::string_view payload);

// The rules the node applies to a transaction's own fields, in its order, and
// its pool policy (a payment's recipient must be an address). The refusal's
// reason, or empty.
std::string CheckDraft(const TxDraft& draft);

// The request body of the draft signed by key as sender (an address, or
// "GAME ORACLE" for a play reward), stamped now. nullopt when the key cannot
// sign.
std::optional<TransactionRequest> SignDraft(const TxDraft& draft, const PrivateKey& key, const std::string& sender);

}  // namespace varnak::cli
