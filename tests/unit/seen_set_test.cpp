// The replay set: sorted array plus recent additions behaves as a set,
// across the merges of the recent part into the array and erasures.
#include "ledger/seen_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

namespace varnak {
namespace {

Hash32 Nth(uint32_t n) {
  Hash32 h{};
  // Spread over the first bytes, so the array's order is not insertion order.
  const uint32_t mixed = n * 2654435761u;
  std::memcpy(h.data(), &mixed, sizeof mixed);
  std::memcpy(h.data() + 28, &n, sizeof n);
  return h;
}

TEST(SeenSetTest, AgreesWithASetAcrossMerges) {
  std::mt19937 rng(3);
  for (const size_t initial : {size_t{0}, size_t{10}, size_t{20000}}) {
    std::vector<Hash32> start;
    std::set<Hash32> model;
    for (uint32_t i = 0; i < initial; ++i) {
      start.push_back(Nth(i));
      model.insert(Nth(i));
    }
    start.push_back(Nth(0));  // a duplicate counts once
    if (initial == 0) model.insert(Nth(0));
    SeenSet seen;
    seen.Assign(start);
    ASSERT_EQ(seen.Size(), model.size());
    // Enough insertions to merge several times at every starting size.
    // One step in eight forgets a hash (held or not, in the array or among
    // the recent ones).
    for (int step = 0; step < 30000; ++step) {
      const Hash32 h = Nth(rng() % 60000);
      if (rng() % 8 == 0) {
        seen.Erase(h);
        model.erase(h);
        ASSERT_FALSE(seen.Contains(h)) << "initial " << initial << " step " << step;
      } else {
        const bool isNew = model.insert(h).second;
        ASSERT_EQ(seen.Insert(h), isNew) << "initial " << initial << " step " << step;
      }
      ASSERT_EQ(seen.Size(), model.size());
    }
    for (uint32_t i = 0; i < 60000; ++i) ASSERT_EQ(seen.Contains(Nth(i)), model.count(Nth(i)) == 1) << i;
  }
}

// Batches of an adoption, small ones (one by one) and large ones (one merge),
// overlapping what the array and the recent part already hold: the set stays
// a set, and an erasure afterwards forgets a hash wherever it was held.
TEST(SeenSetTest, InsertSortedAgreesWithASet) {
  std::mt19937 rng(7);
  SeenSet seen;
  std::set<Hash32> model;
  std::vector<Hash32> start;
  for (uint32_t i = 0; i < 5000; ++i) start.push_back(Nth(i * 3));
  seen.Assign(start);
  model.insert(start.begin(), start.end());
  for (int round = 0; round < 40; ++round) {
    // A few single insertions, so the recent part holds some of what the
    // next batch brings.
    for (int k = 0; k < 50; ++k) {
      const Hash32 h = Nth(rng() % 40000);
      ASSERT_EQ(seen.Insert(h), model.insert(h).second);
    }
    const size_t size = round % 2 == 0 ? 1 + rng() % 500 : 1024 + rng() % 4000;
    std::set<Hash32> batch;
    while (batch.size() < size) batch.insert(Nth(rng() % 40000));
    const std::vector<Hash32> sorted(batch.begin(), batch.end());
    seen.InsertSorted(sorted);
    model.insert(sorted.begin(), sorted.end());
    ASSERT_EQ(seen.Size(), model.size()) << "round " << round;
    for (int k = 0; k < 200; ++k) {
      const Hash32 h = Nth(rng() % 40000);
      seen.Erase(h);
      model.erase(h);
      ASSERT_FALSE(seen.Contains(h)) << "round " << round;
    }
    ASSERT_EQ(seen.Size(), model.size()) << "round " << round;
  }
  for (uint32_t i = 0; i < 40000; ++i) ASSERT_EQ(seen.Contains(Nth(i)), model.count(Nth(i)) == 1) << i;
}

TEST(SeenSetTest, AssignReplacesEverything) {
  SeenSet seen;
  seen.Assign({Nth(1), Nth(2)});
  EXPECT_TRUE(seen.Insert(Nth(3)));
  seen.Assign({Nth(4)});
  EXPECT_EQ(seen.Size(), 1u);
  EXPECT_FALSE(seen.Contains(Nth(1)));
  EXPECT_FALSE(seen.Contains(Nth(3)));
  EXPECT_TRUE(seen.Contains(Nth(4)));
  EXPECT_FALSE(seen.Insert(Nth(4)));
}

// A set that never held anything, and one emptied by Assign: lookups and
// erasures find nothing, and a large batch merges into the empty array.
TEST(SeenSetTest, EmptySetTakesABatch) {
  for (const bool emptied : {false, true}) {
    SeenSet seen;
    if (emptied) {
      seen.Assign({Nth(9)});
      seen.Assign({});
    }
    EXPECT_EQ(seen.Size(), 0u);
    EXPECT_FALSE(seen.Contains(Nth(9)));
    seen.Erase(Nth(9));
    std::set<Hash32> batch;
    for (uint32_t i = 0; i < 3000; ++i) batch.insert(Nth(i));
    const std::vector<Hash32> sorted(batch.begin(), batch.end());
    seen.InsertSorted(sorted);
    EXPECT_EQ(seen.Size(), 3000u);
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_TRUE(seen.Contains(Nth(i))) << i;
    EXPECT_FALSE(seen.Contains(Nth(3000)));
    EXPECT_FALSE(seen.Insert(Nth(5)));
  }
}

}  // namespace
}  // namespace varnak
