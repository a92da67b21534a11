#include "ledger/kind_rules.h"

#include "ledger/economy.h"
#include "ledger/game.h"

namespace varnak {

const char* kindRuleRefusal(std::string_view type, int64_t value, int64_t fee, std::string_view recipient,
                            std::string_view payload) {
  if (type.empty()) {
    if (!payload.empty()) return "ERROR: Duz odemede payload olamaz";
    if (value < 1 || fee < 0) return "ERROR: Gecersiz islem tutari";
    return nullptr;
  }
  if (type == TX_TYPE_CLAIM_HEX) {
    if (value != CLAIM_FEE || fee < 0) return "ERROR: Tapu ucreti CLAIM_FEE olmali";
    if (recipient != BURN_ADDRESS) return "ERROR: Tapu ucreti yakim adresine gitmeli";
    return nullptr;
  }
  if (type == TX_TYPE_MINT_ITEM) {
    if (value != MINT_FEE || fee < 0) return "ERROR: Item uretim ucreti MINT_FEE olmali";
    if (recipient != BURN_ADDRESS) return "ERROR: Item uretim ucreti yakim adresine gitmeli";
    if (!parseItemMintPayload(payload)) return "ERROR: Gecersiz item uretim payload'i";
    return nullptr;
  }
  if (type == TX_TYPE_TRANSFER_HEX) {
    if (value != 0 || fee < 0) return "ERROR: Tapu devrinde tutar 0 olmali";
    return nullptr;
  }
  if (type == TX_TYPE_TRANSFER_ITEM) {
    if (value != 0 || fee < 0) return "ERROR: Item devrinde tutar 0 olmali";
    if (!parseItemTransferPayload(payload)) return "ERROR: Gecersiz item devir payload'i";
    return nullptr;
  }
  if (type == TX_TYPE_PLAY_REWARD) {
    if (value < 1 || fee != 0) return "ERROR: Oyun odulu tutari pozitif, ucreti 0 olmali";
    return nullptr;
  }
  return "ERROR: Bilinmeyen islem tipi";
}

}  // namespace varnak
