/*
 * Answers questions about balances, land, capitals and items by looking first at changes recorded
 * here and then at the tip's state. A caller judges a transaction through the getters and records
 * its effect through the setters before the next, so later ones see earlier ones. The tip is held
 * by reference.
 */
#include "ledger/state_overlay.h"

#include "ledger/economy.h"

namespace varnak {

StateOverlay::StateOverlay(const BalanceIndex& balances, const GameState& game, const std::optional<PublicKey>& oracle,
                           int64_t nextHeight, Received received)
    : balances_(balances),
      game_(game),
      oracle_(oracle),
      budget_(static_cast<TxAmount>(gamePoolForHeight(nextHeight)) + game.gamePoolAccrued - game.playMinted),
      received_(received) {}

TxAmount StateOverlay::Spendable(const std::string& address) {
  TxAmount have = balances_.Balance(address);
  if (auto it = delta_.find(address); it != delta_.end()) have += it->second;
  return have;
}

// With 10 confirmed, a debit of 4 and a credit of 5, Spendable gives 11 under kSpendable and 6
// under kNotSpendable, where the credit is dropped.
void StateOverlay::Credit(const std::string& address, TxAmount amount) {
  if (received_ == Received::kSpendable) delta_[address] += amount;
}

// The result points into one of the maps; null means neither layer has the key.
const std::string* StateOverlay::find(const std::map<std::string, std::string>& over,
                                      const std::map<std::string, std::string>& base, const std::string& key) {
  if (auto it = over.find(key); it != over.end()) return &it->second;
  if (auto it = base.find(key); it != base.end()) return &it->second;
  return nullptr;
}

const std::string* StateOverlay::LandOwner(const std::string& cell) { return find(land_, game_.landOwner, cell); }

const std::string* StateOverlay::CapitalOf(const std::string& address) {
  return find(capital_, game_.capitalOf, address);
}

const std::string* StateOverlay::ItemOwner(const std::string& id) { return find(items_, game_.itemOwner, id); }

TxAmount StateOverlay::PlayBudgetLeft() { return budget_ - played_; }

// CapitalOf checks both layers, so a capital held at the tip also blocks the new one.
void StateOverlay::SetCapitalIfNone(const std::string& address, const std::string& cell) {
  if (!CapitalOf(address)) capital_.emplace(address, cell);
}

}  // namespace varnak
