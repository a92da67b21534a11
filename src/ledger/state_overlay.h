// The ledger's state at its tip (confirmed balances and the game state) with
// the effect of further transactions laid over it, for the transaction rules
// to judge against: the block the miner is building, or the pool as
// re-filtering keeps it. The tip's state is read, never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "crypto/keys.h"
#include "ledger/balance_index.h"
#include "ledger/game.h"
#include "ledger/tx_rules.h"

namespace varnak {

class StateOverlay final : public TxStateView, public TxStateChange {
 public:
  // How amounts received over the tip count.
  enum class Received {
    kSpendable,     // as in a block: a payment may spend what an earlier one brought
    kNotSpendable,  // as in the pool: only confirmed coins are spendable
  };

  // `nextHeight` is the height of the block the transactions would go in: its
  // game-pool share is part of the budget. The arguments outlive the overlay.
  StateOverlay(const BalanceIndex& balances, const GameState& game, const std::optional<PublicKey>& oracle,
               int64_t nextHeight, Received received);

  TxAmount Spendable(const std::string& address) override;
  const std::string* LandOwner(const std::string& cell) override;
  const std::string* CapitalOf(const std::string& address) override;
  const std::string* ItemOwner(const std::string& id) override;
  TxAmount PlayBudgetLeft() override;
  const std::optional<PublicKey>& OracleKey() override { return oracle_; }

  void Debit(const std::string& address, TxAmount amount) override { delta_[address] -= amount; }
  void Credit(const std::string& address, TxAmount amount) override;
  void SetLandOwner(const std::string& cell, const std::string& owner) override { land_[cell] = owner; }
  void SetCapitalIfNone(const std::string& address, const std::string& cell) override;
  void SetItemOwner(const std::string& id, const std::string& owner) override { items_[id] = owner; }
  void MintItem(const std::string& id, const std::string& owner, const std::string&) override { items_[id] = owner; }
  void AddPlayReward(int64_t value) override { played_ += value; }

 private:
  static const std::string* find(const std::map<std::string, std::string>& over,
                                 const std::map<std::string, std::string>& base, const std::string& key);

  const BalanceIndex& balances_;
  const GameState& game_;
  const std::optional<PublicKey>& oracle_;
  const TxAmount budget_;  // the game pool through the next block, less what the chain paid
  const Received received_;
  std::unordered_map<std::string, TxAmount> delta_;
  std::map<std::string, std::string> land_;
  std::map<std::string, std::string> capital_;
  std::map<std::string, std::string> items_;
  TxAmount played_ = 0;
};

}  // namespace varnak
