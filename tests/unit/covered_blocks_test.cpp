// The blocks a walk state covers: the same blocks at the same places as the
// list they were made from, with full chunks of the same block objects lent
// by the state they continue.
#include <gtest/gtest.h>

#include <memory>

#include "ledger/validation.h"

namespace varnak {
namespace {

ChainList Blocks(size_t n) {
  ChainList list;
  for (size_t i = 0; i < n; ++i) {
    auto b = std::make_shared<Block>();
    b->nonce = static_cast<int64_t>(i);
    list.push_back(std::move(b));
  }
  return list;
}

void ExpectHolds(const CoveredBlocks& covered, const ChainList& list) {
  ASSERT_EQ(covered.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(covered[i], list[i]) << i;
  if (!list.empty()) {
    EXPECT_EQ(covered.back(), list.back());
  }
}

TEST(CoveredBlocksTest, HoldsTheListAndBorrowsOnlyChunksOfTheSameBlocks) {
  constexpr size_t k = CoveredBlocks::kChunk;
  const ChainList all = Blocks(3 * k + 100);
  const ChainList prefix(all.begin(), all.begin() + 2 * k + 7);
  const CoveredBlocks first(prefix, nullptr);
  ExpectHolds(first, prefix);

  struct Case {
    const char* name;
    ChainList list;
    size_t shared;  // chunks borrowed from `first`
  };
  ChainList replaced = all;
  replaced[k + 5] = std::make_shared<Block>(*all[k + 5]);  // an equal block, another object
  const ChainList exactly = prefix;
  const Case cases[] = {
      // The partial last chunk of the prefix is not the longer list's.
      {"extends the prefix", all, 2},
      {"the prefix again, its partial chunk too", exactly, 3},
      {"a block of the second chunk is another object", replaced, 1},
      {"shorter than one chunk", ChainList(all.begin(), all.begin() + 10), 0},
      {"unrelated blocks", Blocks(3 * k), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoveredBlocks made(c.list, &first);
    ExpectHolds(made, c.list);
    EXPECT_EQ(made.SharedChunks(first), c.shared);
  }

  // A state continuing a state continues the sharing: a sync's successive
  // judgements hold one list.
  const CoveredBlocks second(all, &first);
  const CoveredBlocks third(Blocks(0), &second);
  EXPECT_TRUE(third.empty());
  ChainList longer = all;
  longer.push_back(std::make_shared<Block>());
  const CoveredBlocks fourth(longer, &second);
  ExpectHolds(fourth, longer);
  EXPECT_EQ(fourth.SharedChunks(second), 3u);
  EXPECT_EQ(fourth.SharedChunks(first), 2u);
}

}  // namespace
}  // namespace varnak
