// The emission schedule and the game economy: how many coins each block
// creates, how much of that goes to the game pool from the game fork on, who
// may pay play rewards out of the pool, and the economy snapshot the node API
// serves. Every function here is pure over its arguments and the process-wide
// fork heights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "crypto/keys.h"
#include "ledger/forks.h"

namespace varnak {

// Amounts are base units; one VARNAK is 100,000,000 units.
// Base reward below the economy fork: 50 VARNAK.
constexpr int64_t INITIAL_BLOCK_REWARD = 5'000'000'000;
// Base reward from the economy fork on: 5 VARNAK.
constexpr int64_t ECONOMY_BLOCK_REWARD = 500'000'000;
// The base reward halves every this many blocks, counted from height 0.
constexpr int64_t HALVING_INTERVAL = 2'102'400;
// The reward never falls below 1 VARNAK; there is no cap on the total supply.
constexpr int64_t TAIL_REWARD = 100'000'000;
// Share of the block reward withheld for the game pool from the game fork on.
constexpr int64_t GAME_POOL_PERCENT = 30;
// From this many halvings on the shift would empty the reward: tail reward.
constexpr int64_t MAX_HALVINGS = 63;

// Sender of the block reward, always the first transaction of a block.
inline constexpr std::string_view BLOCK_REWARD_SENDER = "THE BLOCKCHAIN";
// Sender of play rewards, paid out of the game pool; not an address.
inline constexpr std::string_view GAME_ORACLE_SENDER = "GAME ORACLE";
// Transaction type of a play reward.
inline constexpr std::string_view TX_TYPE_PLAY_REWARD = "play_reward";

// The whole reward a block at this height creates: 0 for the genesis block
// (height <= 0); otherwise the base of the height's regime shifted right by
// height / HALVING_INTERVAL, never below TAIL_REWARD.
int64_t BlockReward(int64_t height);
// 30 percent of BlockReward (truncating) from the game fork on, 0 below it.
int64_t gamePoolForHeight(int64_t height);
// What the block's miner receives before fees: BlockReward - gamePoolForHeight.
int64_t minerRewardForHeight(int64_t height);

// False when either key is absent; otherwise true exactly when both
// coordinates are numerically equal (the key texts are fixed-width, so equal
// numbers are equal bytes).
bool oraclePubKeyMatches(const std::optional<PublicKey>& key, const std::optional<PublicKey>& oracle);

// The economy snapshot the node API serves; keys in this order.
struct GameEconomy {
  int64_t ForkHeight = 0;          // "fork_height": gameForkHeight
  int64_t EconomyForkHeight = 0;   // "economy_fork_height": economyForkHeight
  int64_t Height = 0;              // "height": tip height
  bool Active = false;             // "active": tip height >= gameForkHeight
  bool EconomyActive = false;      // "economy_active": tip height >= economyForkHeight
  bool OracleConfigured = false;   // "oracle_configured"
  int64_t PoolPercent = 0;         // "pool_percent": GAME_POOL_PERCENT
  int64_t PoolAccrued = 0;         // "pool_accrued_units"
  int64_t Minted = 0;              // "minted_units"
  int64_t Remaining = 0;           // "remaining_units": accrued - minted (the pool's waiting rewards not subtracted)
  int64_t ClaimFeeUnits = 0;       // "claim_fee_units": CLAIM_FEE
  int64_t BlockRewardUnits = 0;    // "block_reward_units": BlockReward of the tip height
  std::string BurnAddress;         // "burn_address"
  int64_t LandCount = 0;           // "land_count": number of claimed plots

  void WriteJSON(JsonWriter& w) const;
  std::string MarshalJSON() const;
};

// Fills the snapshot from what the ledger reads under its lock: the tip height
// (number of blocks minus one), whether an oracle key is installed, the two
// game-pool totals and the number of claimed plots. The fork heights are read
// here.
GameEconomy MakeGameEconomy(int64_t tipHeight, bool oracleConfigured, int64_t gamePoolAccrued, int64_t playMinted,
                            int64_t landCount);

}  // namespace varnak
