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

const char* kindRuleRefusal(std::string_view type, int64_t value, int64_t fee, std::string_view recipient,
                            std::string_view payload) {
  switch (ParseTxKind(type)) {
    case TxKind::kPayment:
      if (!payload.empty()) return "ERROR: Duz odemede payload olamaz";
      if (value < 1 || fee < 0) return "ERROR: Gecersiz islem tutari";
      return nullptr;
    case TxKind::kClaimHex:
      if (value != CLAIM_FEE || fee < 0) return "ERROR: Tapu ucreti CLAIM_FEE olmali";
      if (recipient != BURN_ADDRESS) return "ERROR: Tapu ucreti yakim adresine gitmeli";
      return nullptr;
    case TxKind::kMintItem:
      if (value != MINT_FEE || fee < 0) return "ERROR: Item uretim ucreti MINT_FEE olmali";
      if (recipient != BURN_ADDRESS) return "ERROR: Item uretim ucreti yakim adresine gitmeli";
      if (!parseItemMintPayload(payload)) return "ERROR: Gecersiz item uretim payload'i";
      return nullptr;
    case TxKind::kTransferHex:
      if (value != 0 || fee < 0) return "ERROR: Tapu devrinde tutar 0 olmali";
      return nullptr;
    case TxKind::kTransferItem:
      if (value != 0 || fee < 0) return "ERROR: Item devrinde tutar 0 olmali";
      if (!parseItemTransferPayload(payload)) return "ERROR: Gecersiz item devir payload'i";
      return nullptr;
    case TxKind::kPlayReward:
      if (value < 1 || fee != 0) return "ERROR: Oyun odulu tutari pozitif, ucreti 0 olmali";
      return nullptr;
    case TxKind::kUnknown:
      break;
  }
  return "ERROR: Bilinmeyen islem tipi";
}

}  // namespace varnak
