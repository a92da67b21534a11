// Splitting work over the cores: every index is handed out exactly once.
#include "core/parallel.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnak
