// The chain generator of the benchmarks: what it writes must be a chain the
// node loads as it is and that whole-chain validation accepts, with the
// balances it reports, at the lowest difficulty.
#include "tools/genchain.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log.h"
#include "ledger/validation.h"
#include "ledger_fixture.h"
#include "support/chain_builder.h"

namespace varnak {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct GenCase {
  const char* name;
  int64_t blocks;
  int64_t paymentEvery;
  int64_t paymentsPerBlock;
  int64_t gameFork;  // inside the chain: the reward split and the replay test apply
  int64_t expectedPayments;
};

class GenChainFileTest : public ::testing::TestWithParam<GenCase> {};

TEST_P(GenChainFileTest, NodeLoadsItAndValidationAcceptsIt) {
  const GenCase& c = GetParam();
  testing::ForkHeights forks(c.gameFork, std::max<int64_t>(1000, c.blocks + 1000));
  testing::TempDir dir;
  const std::string file = dir.file("blockchain_5001.json");

  genchain::Options options;
  options.blocks = c.blocks;
  options.paymentEvery = c.paymentEvery;
  options.paymentsPerBlock = c.paymentsPerBlock;
  genchain::Summary summary;
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const Status st = genchain::WriteChainFile(options, f, &summary);
    std::fclose(f);
    ASSERT_TRUE(st) << st.message();
  }
  const std::string text = ReadAll(file);
  EXPECT_EQ(summary.bytes, static_cast<int64_t>(text.size()));
  EXPECT_EQ(summary.payments, c.expectedPayments);

  // The node's loader takes the file as it is: no warning, nothing kept aside.
  ScopedLogCapture log;
  auto bc = Blockchain::NewBlockchainWithPersistence(summary.minerAddress, 5001, file);
  ASSERT_TRUE(bc);
  EXPECT_TRUE(log.Contains("Zincir diskten yüklendi: " + std::to_string(c.blocks) + " blok")) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("UYARI"), 0u) << ::testing::PrintToString(log.Lines());
  const ChainList chain = bc->GetBlocks();
  ASSERT_EQ(static_cast<int64_t>(chain.size()), c.blocks);

  // Every transaction of the chain is known, so none can be admitted again.
  size_t transactions = 0;
  for (const auto& b : chain) transactions += b->Transactions().size();
  EXPECT_EQ(bc->SeenCountForTest(), transactions);

  // Byte for byte the file the ledger itself would write for that chain.
  EXPECT_EQ(text, testing::ChainFileText(chain));

  ForgetVerifiedSignaturesForTest();
  EXPECT_TRUE(ValidChainWithOracle(chain, std::nullopt));

  EXPECT_EQ(bc->CalculateTotalAmount(summary.minerAddress), summary.minerBalance);
  EXPECT_EQ(bc->CalculateTotalAmount(summary.payeeAddress), summary.payeeBalance);
  EXPECT_EQ(summary.payeeBalance, c.expectedPayments * options.paymentValue);

  // The node mines on top at the lowest difficulty (a lone genesis block
  // keeps the difficulty of a new ledger), and the longer chain is still valid.
  EXPECT_EQ(bc->CurrentDifficultyForTest(), c.blocks > 1 ? 1 : MINING_DIFFICULTY);
  ASSERT_TRUE(bc->Mining());
  EXPECT_TRUE(ValidChainWithOracle(bc->GetBlocks(), std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, GenChainFileTest,
    ::testing::Values(GenCase{"PaymentsBelowGameFork", 50, 5, 3, 1000, 27},
                      GenCase{"GameForkInsideChain", 50, 7, 2, 20, 14},
                      GenCase{"NoPayments", 30, 0, 1, 1000, 0},
                      GenCase{"GenesisOnly", 1, 10, 1, 1000, 0},
                      // Long enough for the load to hash on several threads.
                      GenCase{"TenThousandBlocks", 10000, 100, 1, 1000, 99}),
    [](const ::testing::TestParamInfo<GenCase>& info) { return info.param.name; });

TEST(GenChainTest, SameSeedSameAddressesOtherSeedOthers) {
  testing::ForkHeights forks(1000, 1000);
  genchain::Options options;
  options.blocks = 3;
  genchain::Summary a, b, other;
  auto ignore = [](const BlockPtr&) {};
  ASSERT_TRUE(genchain::Generate(options, ignore, &a));
  ASSERT_TRUE(genchain::Generate(options, ignore, &b));
  options.seed = "another";
  ASSERT_TRUE(genchain::Generate(options, ignore, &other));
  EXPECT_EQ(a.minerAddress, b.minerAddress);
  EXPECT_EQ(a.payeeAddress, b.payeeAddress);
  EXPECT_NE(a.minerAddress, other.minerAddress);
  EXPECT_NE(a.minerAddress, a.payeeAddress);
  EXPECT_TRUE(IsValidAddress(a.minerAddress));
}

// Options the generator cannot honour fail before any block is produced.
TEST(GenChainTest, RefusesChainsItCannotMakeValid) {
  struct Bad {
    const char* why;
    genchain::Options options;
  };
  genchain::Options reachesFork;
  reachesFork.blocks = 11;  // tip height 10 = the economy fork below
  genchain::Options noBlocks;
  noBlocks.blocks = 0;
  genchain::Options unfunded;  // 1000 payments of 1 VARNAK each from a 50 VARNAK reward
  unfunded.blocks = 3;
  unfunded.paymentEvery = 1;
  unfunded.paymentsPerBlock = 1000;
  unfunded.paymentValue = 100'000'000;
  genchain::Options zeroValue;
  zeroValue.blocks = 3;
  zeroValue.paymentValue = 0;
  const Bad cases[] = {{"reaches the economy fork", reachesFork},
                       {"no blocks", noBlocks},
                       {"payments beyond the balance", unfunded},
                       {"payments of value 0", zeroValue}};
  testing::ForkHeights forks(1000, 10);
  for (const Bad& c : cases) {
    int64_t produced = 0;
    const Status st = genchain::Generate(c.options, [&](const BlockPtr&) { ++produced; }, nullptr);
    EXPECT_FALSE(st) << c.why;
    if (c.options.paymentsPerBlock == 1000) {
      EXPECT_LE(produced, 1) << c.why;  // the genesis block at most
    } else {
      EXPECT_EQ(produced, 0) << c.why;
    }
  }
}

}  // namespace
}  // namespace varnak
