// The two process-wide fork heights. They are settled at start-up, before the
// chain is loaded, and only read afterwards; tests lower them to reach fork
// rules within a few blocks.
#pragma once

#include <cstdint>

namespace varnak {

constexpr int64_t GAME_FORK_HEIGHT = 20000;
constexpr int64_t ECONOMY_FORK_HEIGHT = 52000;

// Lowest height at which typed transactions and the game pool are in force.
int64_t gameForkHeight();
// First height of the economy rules (lower reward, compact targets).
int64_t economyForkHeight();

// Each does nothing for a height below 1; otherwise it sets the height and logs
// a warning naming the main-network value.
void SetGameForkHeightForLocalNet(int64_t height);
void SetEconomyForkHeightForLocalNet(int64_t height);

// Tests only: set both heights back without logging.
void ResetForkHeightsForTest(int64_t game = GAME_FORK_HEIGHT, int64_t economy = ECONOMY_FORK_HEIGHT);

}  // namespace varnak
