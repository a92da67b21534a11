// What the ledger's metrics make of a chain change (appended blocks,
// reorganisations and their depth, total work) and the labels of refusal
// reasons.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/metrics.h"
#include "ledger/ledger_metrics.h"
#include "ledger/pow.h"

namespace varnak {
namespace {

// A block told apart from the others by its nonce.
BlockPtr B(int64_t nonce) {
  auto b = std::make_shared<Block>();
  b->nonce = nonce;
  b->difficulty = 2;
  b->hasTransactions = true;
  return b;
}

// The value of an unlabelled series in the process's metrics text.
double Value(const std::string& series) {
  const std::string text = "\n" + metrics::Default().Render();
  const size_t at = text.find("\n" + series + " ");
  EXPECT_NE(at, std::string::npos) << series;
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

struct Counts {
  double appended, adopted, reorgs, abandoned, depthCount;
  static Counts Now() {
    return {Value("varnak_chain_blocks_appended_total"), Value("varnak_chain_blocks_adopted_total"),
            Value("varnak_chain_reorganisations_total"), Value("varnak_chain_abandoned_blocks_total"),
            Value("varnak_chain_reorganisation_depth_blocks_count")};
  }
};

TEST(ChainMetricsTest, AppendsAndReorganisations) {
  RegisterLedgerMetrics();
  const BlockPtr g = B(0), a = B(1), b = B(2), c = B(3), x = B(11), y = B(12), z = B(13);
  struct Case {
    const char* name;
    ChainList before, after;
    int minedHere;  // of the new blocks
    double appended, abandoned;  // a reorganisation when abandoned > 0
  } cases[] = {
      {"a peer's extension by two", {g, a, b}, {g, a, b, c, x}, 0, 2, 0},
      {"a block mined here", {g, a, b}, {g, a, b, c}, 1, 1, 0},
      {"same tip again (a pool change)", {g, a, b}, {g, a, b}, 0, 0, 0},
      {"fork two deep, three new", {g, a, b, c}, {g, a, x, y, z}, 0, 3, 2},
      {"shorter chain wins", {g, a, b, c}, {g, x}, 0, 1, 3},
      // A copy of a block (another pointer, the same fields) is the same block.
      {"equal blocks from a peer", {g, a, b}, {g, a, B(2), x}, 0, 1, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ChainMetrics m;
    m.TipPublished(t.before);  // the first publication counts nothing
    const Counts before = Counts::Now();
    for (int i = 0; i < t.minedHere; ++i) m.MinedHere();
    m.TipPublished(t.after);
    const Counts after = Counts::Now();
    EXPECT_EQ(after.appended - before.appended, t.appended);
    EXPECT_EQ(after.adopted - before.adopted, t.appended - t.minedHere);
    EXPECT_EQ(after.abandoned - before.abandoned, t.abandoned);
    EXPECT_EQ(after.reorgs - before.reorgs, t.abandoned > 0 ? 1 : 0);
    EXPECT_EQ(after.depthCount - before.depthCount, t.abandoned > 0 ? 1 : 0);
    // The total work follows the published chain, however it changed.
    double work = 0;
    for (uint8_t byte : chainWork(t.after).MagnitudeBytes()) work = work * 256 + byte;
    EXPECT_EQ(ChainMetrics::TotalWork(), work);
  }
}

TEST(ChainMetricsTest, RefusalLabelsAreDistinctAndValid) {
  std::set<std::string_view> seen;
  for (int r = 0; r <= static_cast<int>(TxRefusal::kNotDurable); ++r) {
    const std::string_view label = TxRefusalLabel(static_cast<TxRefusal>(r));
    EXPECT_TRUE(seen.insert(label).second) << label;
    EXPECT_NE(label, "unknown");
    for (char ch : label) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << label;
  }
}

}  // namespace
}  // namespace varnak
