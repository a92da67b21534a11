#include "core/bulk_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace varnak {
namespace {

struct Record {
  int64_t value = 0;
  std::string text;
};

// Objects carved from regions, kept after their arena is gone and freed from
// other threads: every region goes back once its last object is freed, and no
// object overlaps another.
TEST(BulkArenaTest, RegionsGoBackWhenTheirLastObjectIsFreedOnAnyThread) {
  const size_t before = BulkArena::LiveRegions();
  // More bytes of objects alone than four regions hold.
  constexpr size_t kCount = 4 * BulkArena::kRegionBytes / sizeof(Record);
  std::vector<std::shared_ptr<Record>> records;
  {
    BulkArena arena;
    for (size_t i = 0; i < kCount; ++i) {
      auto r = std::allocate_shared<Record>(BulkAllocator<Record>(&arena));
      r->value = static_cast<int64_t>(i);
      r->text = std::to_string(i);
      records.push_back(std::move(r));
    }
    if (BulkArena::Carves()) {
      EXPECT_GE(BulkArena::LiveRegions(), before + 4);
    }
  }
  // The arena is gone; its objects are whole, aligned and apart.
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(records[i]->value, static_cast<int64_t>(i));
    ASSERT_EQ(records[i]->text, std::to_string(i));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(records[i].get()) % alignof(Record), 0u);
  }
  // Half freed on one thread, half on another, interleaved across regions.
  std::vector<std::shared_ptr<Record>> odd;
  for (size_t i = 1; i < records.size(); i += 2) odd.push_back(std::move(records[i]));
  std::thread other([&odd] { odd.clear(); });
  records.clear();
  other.join();
  EXPECT_EQ(BulkArena::LiveRegions(), before);
}

// A region the arena still carves from stays while its objects come and go.
TEST(BulkArenaTest, TheCurrentRegionStaysWhileTheArenaCarvesFromIt) {
  const size_t before = BulkArena::LiveRegions();
  BulkArena arena;
  void* first = arena.Allocate(100);
  std::memset(first, 0xab, 100);
  BulkArena::Free(first);
  void* second = arena.Allocate(100);
  std::memset(second, 0xcd, 100);
  if (BulkArena::Carves()) {
    EXPECT_EQ(BulkArena::LiveRegions(), before + 1);
    EXPECT_EQ(static_cast<char*>(second) - static_cast<char*>(first), 112);
  }
  BulkArena::Free(second);
  if (BulkArena::Carves()) {
    EXPECT_EQ(BulkArena::LiveRegions(), before + 1);
    EXPECT_THROW(arena.Allocate(BulkArena::kLargestObject + 1), std::bad_alloc);
  }
}

}  // namespace
}  // namespace varnak
