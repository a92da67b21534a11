// The mining switch and its loop: one loop however often it is switched on,
// attempts one after another with the pauses they ask for, and a switch-off
// that ends a pausing loop at once.
#include "ledger/mining_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace varnak {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds or the limit passes; the bounded wait of a test.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MiningLoopTest, OneLoopRunsAttemptsUntilSwitchedOff) {
  MiningLoop loop;
  std::atomic<int> attempts{0};
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  auto attempt = [&] {
    const int now = inside.fetch_add(1) + 1;
    mostInside.store(std::max(mostInside.load(), now));
    attempts.fetch_add(1);
    std::this_thread::sleep_for(1ms);
    inside.fetch_sub(1);
    return 0ms;
  };
  EXPECT_FALSE(loop.On());
  EXPECT_TRUE(loop.Start(attempt));
  EXPECT_FALSE(loop.Start(attempt)) << "a second switch-on starts no second loop";
  EXPECT_TRUE(loop.On());
  ASSERT_TRUE(Eventually([&] { return attempts.load() >= 5; }));
  EXPECT_EQ(loop.Running(), 1);
  loop.Stop();
  EXPECT_FALSE(loop.On());
  ASSERT_TRUE(Eventually([&] { return loop.Running() == 0; }));
  const int after = attempts.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(attempts.load(), after) << "no attempt after the loop ended";
  EXPECT_EQ(mostInside.load(), 1) << "attempts never overlap";
}

// An attempt that asks for an hour's pause: the switch-off wakes the loop,
// which ends without a further attempt; switched on again, a new loop runs.
TEST(MiningLoopTest, SwitchOffEndsALongPauseAtOnce) {
  MiningLoop loop;
  std::atomic<int> attempts{0};
  auto attempt = [&] {
    attempts.fetch_add(1);
    return std::chrono::milliseconds(std::chrono::hours(1));
  };
  ASSERT_TRUE(loop.Start(attempt));
  ASSERT_TRUE(Eventually([&] { return attempts.load() == 1; }));
  std::this_thread::sleep_for(20ms);  // the loop is pausing now
  loop.Stop();
  ASSERT_TRUE(Eventually([&] { return loop.Running() == 0; }, 5s)) << "the pause was not cut short";
  EXPECT_EQ(attempts.load(), 1);

  ASSERT_TRUE(loop.Start(attempt));
  ASSERT_TRUE(Eventually([&] { return attempts.load() == 2; }));
  loop.Stop();
  ASSERT_TRUE(Eventually([&] { return loop.Running() == 0; }, 5s));
}

}  // namespace
}  // namespace varnak
