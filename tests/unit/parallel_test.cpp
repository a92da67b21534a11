// Splitting work over the cores: every index is handed out exactly once.
#include "core/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <vector>

namespace varnak {
namespace {

TEST(ParallelSlicesTest, EveryIndexOnceWhateverTheSplit) {
  struct Case {
    size_t n;
    size_t minPerThread;
  } cases[] = {{0, 1}, {1, 1}, {7, 1}, {7, 100}, {1000, 1}, {1001, 3}, {4096, 4096}, {100000, 16}, {5, 0}};
  for (const auto& c : cases) {
    auto hits = std::make_unique<std::atomic<int>[]>(c.n + 1);
    std::atomic<int> calls{0};
    ParallelSlices(c.n, c.minPerThread, [&](size_t begin, size_t end) {
      ++calls;
      EXPECT_LE(begin, end);
      EXPECT_LE(end, c.n);
      for (size_t i = begin; i < end; ++i) ++hits[i];
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << c.n << " index " << i;
    EXPECT_GE(calls.load(), 1) << "n=" << c.n;
  }
}

// A node limited to some processors (taskset, a container's cpuset) splits
// its work over those, not over every processor of the machine.
TEST(UsableCoresTest, CountsTheProcessorsOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(CountUsableCores(), static_cast<size_t>(CPU_COUNT(&all)));
  EXPECT_GE(UsableCores(), 1u);

  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  for (size_t want = 1; want <= std::min<size_t>(2, allowed.size()); ++want) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
    EXPECT_EQ(CountUsableCores(), want);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(CountUsableCores(), static_cast<size_t>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace varnak
