// The emission schedule, the game-pool split, the oracle key test, the
// play-reward budget and the economy snapshot.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/game.h"

namespace varnak {
namespace {

// Restores the main-network fork heights around every test.
class EconomyTest : public ::testing::Test {
 protected:
  // The fork heights are shared by the whole process, and the schedule functions read them without
  // taking them as arguments. Resetting before a test guards it against heights left by others,
  // and resetting after it keeps heights such as 3 and 5 from leaking out, even when an
  // expectation failed.
  void SetUp() override { ResetForkHeightsForTest(); }
  void TearDown() override { ResetForkHeightsForTest(); }
};

// Amounts are in units, 100,000,000 to one VARNAK. In each row pool and miner add up to reward, so
// the split neither creates nor loses a unit.
struct RewardCase {
  int64_t height;
  int64_t reward;
  int64_t pool;
  int64_t miner;
};

// Uses EXPECT, so one wrong row does not hide the rest. The height is printed because the rows
// share these source lines.
void ExpectSchedule(const std::vector<RewardCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(BlockReward(c.height), c.reward) << "height " << c.height;
    EXPECT_EQ(gamePoolForHeight(c.height), c.pool) << "height " << c.height;
    EXPECT_EQ(minerRewardForHeight(c.height), c.miner) << "height " << c.height;
  }
}

// Rows stand on both sides of each border, since a rule applies from its own height on: 19,999
// still pays the miner everything, 20,000 sets 30 percent aside. Halvings are the height divided
// by 2,102,400, rounded down: 4,204,800 gives 2, and 500,000,000 halved twice is 125,000,000. The
// last rows guard against huge halving counts, because shifting a 64-bit value by 64 or more is
// undefined in C++.
TEST_F(EconomyTest, MainNetworkSchedule) {
  ExpectSchedule({
      {INT64_MIN, 0, 0, 0},
      {-1, 0, 0, 0},
      {0, 0, 0, 0},  // the genesis block pays nothing
      {1, 5'000'000'000, 0, 5'000'000'000},
      {19'999, 5'000'000'000, 0, 5'000'000'000},
      {20'000, 5'000'000'000, 1'500'000'000, 3'500'000'000},
      {51'999, 5'000'000'000, 1'500'000'000, 3'500'000'000},
      {52'000, 500'000'000, 150'000'000, 350'000'000},
      {2'102'399, 500'000'000, 150'000'000, 350'000'000},
      {2'102'400, 250'000'000, 75'000'000, 175'000'000},
      {4'204'799, 250'000'000, 75'000'000, 175'000'000},
      {4'204'800, 125'000'000, 37'500'000, 87'500'000},
      {6'307'199, 125'000'000, 37'500'000, 87'500'000},
      {6'307'200, 100'000'000, 30'000'000, 70'000'000},      // 62,500,000 is below the tail
      {132'451'199, 100'000'000, 30'000'000, 70'000'000},    // 62 halvings
      {132'451'200, 100'000'000, 30'000'000, 70'000'000},    // 63 halvings
      {INT64_MAX, 100'000'000, 30'000'000, 70'000'000},
  });
}

TEST_F(EconomyTest, LocalNetworkForkHeightsMoveTheSchedule) {
  ResetForkHeightsForTest(/*game=*/3, /*economy=*/5);
  ExpectSchedule({
      {2, 5'000'000'000, 0, 5'000'000'000},
      {3, 5'000'000'000, 1'500'000'000, 3'500'000'000},
      {4, 5'000'000'000, 1'500'000'000, 3'500'000'000},
      {5, 500'000'000, 150'000'000, 350'000'000},
      {2'102'400, 250'000'000, 75'000'000, 175'000'000},
  });
  // The base is chosen by the height's regime, the halvings by the height
  // alone: an economy fork after the first halving keeps the 50 VARNAK base.
  ResetForkHeightsForTest(/*game=*/3, /*economy=*/5'000'000);
  // At 4,999,999 two halvings have passed, so 5,000,000,000 becomes 1,250,000,000. One block later
  // the count is still two but the base is 500,000,000, which gives 125,000,000.
  ExpectSchedule({
      {2'102'400, 2'500'000'000, 750'000'000, 1'750'000'000},
      {4'999'999, 1'250'000'000, 375'000'000, 875'000'000},
      {5'000'000, 125'000'000, 37'500'000, 87'500'000},
  });
}

TEST_F(EconomyTest, OracleKeyMatchesOnlyAnInstalledEqualKey) {
  PublicKey oracle;
  oracle.x[31] = 1;
  oracle.y[31] = 2;
  PublicKey otherX = oracle;
  otherX.x[0] = 9;
  PublicKey otherY = oracle;
  otherY.y[31] = 3;
  PublicKey swapped;
  swapped.x = oracle.y;
  swapped.y = oracle.x;
  // Two empty optionals compare equal, so a plain == would accept the "neither" row; a missing key
  // must never count as the oracle's. The unequal keys differ in the first byte of x or the last
  // byte of y, so a comparison that stops early or skips a coordinate fails.
  const struct {
    const char* name;
    std::optional<PublicKey> key;
    std::optional<PublicKey> installed;
    bool matches;
  } cases[] = {
      {"equal", oracle, oracle, true},
      {"no oracle installed", oracle, std::nullopt, false},
      {"no key", std::nullopt, oracle, false},
      {"neither", std::nullopt, std::nullopt, false},
      {"other x", otherX, oracle, false},
      {"other y", otherY, oracle, false},
      {"coordinates swapped", swapped, oracle, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oraclePubKeyMatches(c.key, c.installed), c.matches) << c.name;
  }
}

TEST_F(EconomyTest, SnapshotOfAGenesisOnlyChain) {
  GameEconomy e = MakeGameEconomy(/*tipHeight=*/0, /*oracleConfigured=*/false, 0, 0, 0);
  EXPECT_EQ(e.MarshalJSON(),
            R"({"fork_height":20000,"economy_fork_height":52000,"height":0,"active":false,"economy_active":false,)"
            R"("oracle_configured":false,"pool_percent":30,"pool_accrued_units":0,"minted_units":0,)"
            R"("remaining_units":0,"claim_fee_units":100000000,"block_reward_units":0,)"
            R"("burn_address":"1111111111111111111114oLvT2","land_count":0})");
}

// Both flags switch on at the fork height itself, judged by the tip and not by the next block.
TEST_F(EconomyTest, SnapshotFlagsFollowTheTipHeight) {
  ResetForkHeightsForTest(/*game=*/3, /*economy=*/5);
  const struct {
    int64_t tip;
    bool active;
    bool economyActive;
    int64_t reward;
  } cases[] = {
      {2, false, false, 5'000'000'000},
      {3, true, false, 5'000'000'000},
      {4, true, false, 5'000'000'000},
      {5, true, true, 500'000'000},
  };
  for (const auto& c : cases) {
    GameEconomy e = MakeGameEconomy(c.tip, true, 4'500'000'000, 1'000, 2);
    EXPECT_EQ(e.Height, c.tip);
    EXPECT_EQ(e.Active, c.active) << c.tip;
    EXPECT_EQ(e.EconomyActive, c.economyActive) << c.tip;
    EXPECT_EQ(e.BlockRewardUnits, c.reward) << c.tip;
    // 4,500,000,000 accrued less 1,000 minted. Both figures are taken as given, so the result is
    // the same at tip 2, before the pool is active.
    EXPECT_EQ(e.Remaining, 4'499'999'000) << c.tip;
  }
  EXPECT_EQ(MakeGameEconomy(5, true, 4'500'000'000, 1'000, 2).MarshalJSON(),
            R"({"fork_height":3,"economy_fork_height":5,"height":5,"active":true,"economy_active":true,)"
            R"("oracle_configured":true,"pool_percent":30,"pool_accrued_units":4500000000,"minted_units":1000,)"
            R"("remaining_units":4499999000,"claim_fee_units":100000000,"block_reward_units":500000000,)"
            R"("burn_address":"1111111111111111111114oLvT2","land_count":2})");
}

TEST_F(EconomyTest, ReservedSenders) {
  EXPECT_EQ(BLOCK_REWARD_SENDER, "THE BLOCKCHAIN");
  EXPECT_EQ(GAME_ORACLE_SENDER, "GAME ORACLE");
  EXPECT_EQ(BURN_ADDRESS, "1111111111111111111114oLvT2");
}

}  // namespace
}  // namespace varnak
