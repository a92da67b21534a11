// The rules of each transaction kind that need nothing but the transaction's
// own fields: the fixed value, the fee, the burn address as recipient, a plain
// payment without payload and the item payload forms. Admission applies them
// before it looks at the ledger's state; a client that builds transactions
// applies them to refuse what the node would refuse.
#pragma once

#include <cstdint>
#include <string_view>

#include "ledger/refusal.h"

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

// The refusal for the first of these rules that the fields break, or
// kNone when they all hold. By type:
//   ""              payload empty; value >= 1; fee >= 0
//   "claim_hex"     value CLAIM_FEE, fee >= 0; recipient the burn address
//   "mint_item"     value MINT_FEE, fee >= 0; recipient the burn address; item mint payload
//   "transfer_hex"  value 0, fee >= 0
//   "transfer_item" value 0, fee >= 0; item transfer payload
//   "play_reward"   value >= 1, fee exactly 0
//   anything else   unknown type
// The land payload, the recipient's checksum, the key and everything that
// depends on the chain or the pool are tested elsewhere.
TxRefusal kindRuleRefusal(std::string_view type, int64_t value, int64_t fee, std::string_view recipient,
                          std::string_view payload);

}  // namespace varnak
