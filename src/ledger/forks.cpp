/*
 * Holds the two fork heights in atomics that start at the main-network constants. Reward and
 * snapshot code reads them through the getters on each call, so a changed height applies from the
 * next call on.
 */
#include "ledger/forks.h"

#include <atomic>

#include "core/log.h"

namespace varnak {
namespace {
std::atomic<int64_t> g_game_fork{GAME_FORK_HEIGHT};
std::atomic<int64_t> g_economy_fork{ECONOMY_FORK_HEIGHT};
}  // namespace

// Relaxed loads give no ordering between the two heights or with other data.
int64_t gameForkHeight() { return g_game_fork.load(std::memory_order_relaxed); }
int64_t economyForkHeight() { return g_economy_fork.load(std::memory_order_relaxed); }

void SetGameForkHeightForLocalNet(int64_t height) {
  // The height already in force stays, and nothing is logged.
  if (height < 1) return;
  g_game_fork.store(height);
  Logf("UYARI: oyun fork yüksekliği {} olarak ayarlandı — ana ağ değeri {}; bu ayar YALNIZCA yerel test ağı içindir",
       height, GAME_FORK_HEIGHT);
}

void SetEconomyForkHeightForLocalNet(int64_t height) {
  if (height < 1) return;
  g_economy_fork.store(height);
  Logf("UYARI: ekonomi fork yüksekliği {} olarak ayarlandı — ana ağ değeri {}; bu ayar YALNIZCA yerel test ağı içindir",
       height, ECONOMY_FORK_HEIGHT);
}

// Unlike the setters above, this takes any value, including those below 1.
void ResetForkHeightsForTest(int64_t game, int64_t economy) {
  g_game_fork.store(game);
  g_economy_fork.store(economy);
}

}  // namespace varnak
