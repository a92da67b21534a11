/*
 * Computes what a block pays and how that is split between miner and game pool, and builds the
 * economy snapshot with its JSON form. Both shares derive from BlockReward, so a change to the
 * schedule reaches the pool, the miner and the snapshot together.
 */
#include "ledger/economy.h"

#include "ledger/game.h"

namespace varnak {

int64_t BlockReward(int64_t height) {
  if (height <= 0) return 0;  // the genesis block pays nothing
  const int64_t halvings = height / HALVING_INTERVAL;
  // Returning here also keeps the shift below the width of int64_t.
  if (halvings >= MAX_HALVINGS) return TAIL_REWARD;
  // Halvings count from height 0, not from the fork, so the fork changes the base without
  // restarting the count.
  const int64_t base = height < economyForkHeight() ? INITIAL_BLOCK_REWARD : ECONOMY_BLOCK_REWARD;
  const int64_t reward = base >> halvings;
  // With the default forks, height 4,204,800 has two halvings and pays 125,000,000; at 6,307,200
  // the third would give 62,500,000, so the tail reward applies.
  return reward < TAIL_REWARD ? TAIL_REWARD : reward;
}

int64_t gamePoolForHeight(int64_t height) {
  if (height < gameForkHeight()) return 0;
  // Multiplying first keeps the precision: 500,000,000 * 30 / 100 is 150,000,000, whereas 30 / 100
  // alone is 0 in integers.
  return BlockReward(height) * GAME_POOL_PERCENT / 100;
}

// Taking the remainder makes both shares add up to the whole reward, whatever the division
// truncates.
int64_t minerRewardForHeight(int64_t height) { return BlockReward(height) - gamePoolForHeight(height); }

bool oraclePubKeyMatches(const std::optional<PublicKey>& key, const std::optional<PublicKey>& oracle) {
  // Two absent keys do not match, so a missing oracle key authorizes nobody.
  if (!key || !oracle) return false;
  return key->x == oracle->x && key->y == oracle->y;
}

void GameEconomy::WriteJSON(JsonWriter& w) const {
  w.BeginObject()
      .Key("fork_height").Int(ForkHeight)
      .Key("economy_fork_height").Int(EconomyForkHeight)
      .Key("height").Int(Height)
      .Key("active").Bool(Active)
      .Key("economy_active").Bool(EconomyActive)
      .Key("oracle_configured").Bool(OracleConfigured)
      .Key("pool_percent").Int(PoolPercent)
      .Key("pool_accrued_units").Int(PoolAccrued)
      .Key("minted_units").Int(Minted)
      .Key("remaining_units").Int(Remaining)
      .Key("claim_fee_units").Int(ClaimFeeUnits)
      .Key("block_reward_units").Int(BlockRewardUnits)
      .Key("burn_address").String(BurnAddress)
      .Key("land_count").Int(LandCount)
      .EndObject();
}

std::string GameEconomy::MarshalJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

GameEconomy MakeGameEconomy(int64_t tipHeight, bool oracleConfigured, int64_t gamePoolAccrued, int64_t playMinted,
                            int64_t landCount) {
  GameEconomy e;
  e.ForkHeight = gameForkHeight();
  e.EconomyForkHeight = economyForkHeight();
  e.Height = tipHeight;
  // Judged at the tip, not the next block: with a fork at 20000, a tip of 19999 still reports
  // false.
  e.Active = tipHeight >= e.ForkHeight;
  e.EconomyActive = tipHeight >= e.EconomyForkHeight;
  e.OracleConfigured = oracleConfigured;
  e.PoolPercent = GAME_POOL_PERCENT;
  e.PoolAccrued = gamePoolAccrued;
  e.Minted = playMinted;
  // Both totals come from a validated chain (minted never exceeds accrued);
  // wrap rather than overflow if they ever did not.
  e.Remaining = static_cast<int64_t>(static_cast<uint64_t>(gamePoolAccrued) - static_cast<uint64_t>(playMinted));
  e.ClaimFeeUnits = CLAIM_FEE;
  // This is the tip's own reward, so a chain holding only the genesis block reports 0.
  e.BlockRewardUnits = BlockReward(tipHeight);
  e.BurnAddress = std::string(BURN_ADDRESS);
  e.LandCount = landCount;
  return e;
}

}  // namespace varnak
