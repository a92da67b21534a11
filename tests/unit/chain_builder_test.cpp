// The chain builder the tests, the benchmarks and varnak-genchain share
// (tests/support/chain_builder.h): what it builds validates, on either side of
// the economy fork, whether it is kept in memory, streamed or built on a
// ledger's own chain; what it reports is what the ledger counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ledger/validation.h"
#include "ledger_fixture.h"
#include "support/chain_builder.h"

namespace varnak {
namespace {

using testing::Account;

constexpr int64_t kGameFork = 3;
constexpr int64_t kEconomyFork = 12;

std::vector<std::string> Hashes(const ChainList& chain) {
  std::vector<std::string> out;
  for (const auto& b : chain) out.push_back(b->HashStr());
  return out;
}

TEST(ChainBuilderTest, ChainAcrossBothForksIsValidAndItsBalancesAreTheLedgers) {
  testing::ForkHeights forks(kGameFork, kEconomyFork);
  const Account a = Account::New();
  const Account b = Account::New();
  const std::string c = Account::New().address;
  const std::string d = Account::New().address;
  testing::ChainOptions o;
  o.blocks = 30;
  o.rewardAddresses = {a.address, b.address};
  o.firstTimestamp = NowNanos() - 3600 * NANOS_PER_SECOND;
  o.paymentEvery = 2;
  o.paymentsPerBlock = 3;
  o.payers = {a, b};
  o.payees = {c, d};
  testing::ChainSummary summary;
  ChainList chain;
  ASSERT_TRUE(testing::ExtendChain(chain, o, &summary));
  ASSERT_EQ(chain.size(), 30u);
  EXPECT_EQ(summary.blocks, 30);
  EXPECT_EQ(summary.payments, 14 * 3);  // heights 2, 4, ..., 28

  const ChainVerdict verdict = JudgeChainAt(chain, std::nullopt, NowNanos());
  EXPECT_TRUE(verdict.ok()) << static_cast<int>(verdict.reason) << " " << static_cast<int>(verdict.tx);
  // Below the economy fork the blocks carry the leading-zero difficulty 1,
  // from it on the scheduled targets, with mining time 0 as the miner writes.
  EXPECT_EQ(chain[kEconomyFork - 1]->difficulty, 1);
  EXPECT_EQ(chain[kEconomyFork - 1]->miningTime, o.miningTimeNs);
  for (int64_t h = kEconomyFork; h < 30; ++h) {
    EXPECT_EQ(chain[h]->difficulty, expectedDifficulty(chain, h)) << h;
    EXPECT_EQ(chain[h]->miningTime, 0) << h;
  }
  // Even heights reward a, odd ones b; each block's payer is its miner.
  EXPECT_EQ(chain[4]->Transactions()[0]->Recipient(), a.address);
  EXPECT_EQ(chain[4]->Transactions()[1]->Sender(), a.address);
  EXPECT_EQ(chain[4]->Transactions()[1]->Recipient(), d);  // payees[(4 + 1 + 0) % 2]
  EXPECT_EQ(chain[7]->Transactions()[0]->Recipient(), b.address);
  EXPECT_EQ(chain[7]->Transactions().size(), 1u);  // odd heights hold no payments

  testing::TempDir dir;
  const std::string file = dir.file("blockchain_5001.json");
  ASSERT_TRUE(testing::WriteChainFile(file, chain));
  auto ledger = Blockchain::NewBlockchainWithPersistence(a.address, 5001, file);
  ASSERT_EQ(ledger->TipHeight(), 29);
  for (const std::string& address : {a.address, b.address, c, d}) {
    EXPECT_EQ(ledger->CalculateTotalAmount(address), summary.Balance(address)) << address;
  }
}

TEST(ChainBuilderTest, StreamedChainIsTheChainInMemory) {
  testing::ForkHeights forks(kGameFork, kEconomyFork);
  testing::ChainOptions o;
  o.blocks = 25;
  o.rewardAddresses = {Account::New().address};
  o.firstTimestamp = NowNanos() - 3600 * NANOS_PER_SECOND;
  // Nothing signed, nothing measured: the same options give the same blocks.
  const ChainList inMemory = testing::BuildChain(o);
  ChainList streamed;
  testing::ChainSummary summary;
  ASSERT_TRUE(testing::BuildChain(o, [&](const BlockPtr& b) { streamed.push_back(b); }, &summary));
  EXPECT_EQ(Hashes(streamed), Hashes(inMemory));
  EXPECT_EQ(summary.blocks, 25);
  EXPECT_TRUE(ValidChainWithOracle(streamed, std::nullopt));

  // A chain file written as it is built holds the same chain.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(testing::BuildChainFile(o, f, &summary));
  std::string text(static_cast<size_t>(summary.bytes), '\0');
  std::rewind(f);
  ASSERT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
  EXPECT_EQ(text, testing::ChainFileText(inMemory));

  // Refused instead when the options stay below the economy fork.
  o.refuseEconomyFork = true;
  std::string error;
  EXPECT_TRUE(testing::BuildChain(o, &error).empty());
  EXPECT_NE(error.find("economy fork"), std::string::npos) << error;
}

TEST(ChainBuilderTest, ExtendsALedgersChainWithPaymentsFundedThere) {
  testing::ForkHeights forks(1000, 1000);
  const Account miner = Account::New();
  auto ledger = testing::NewLedger(miner.address);
  testing::MineBlocks(*ledger, 2);
  ChainList chain = ledger->GetBlocks();

  // The payer holds only the two rewards of the ledger's chain; the new
  // blocks reward someone else.
  testing::ChainOptions o;
  o.blocks = 8;
  o.rewardAddresses = {Account::New().address};
  o.spacingNs = NANOS_PER_SECOND;
  o.paymentEvery = 1;
  o.payers = {miner};
  o.payees = {Account::New().address};
  o.paymentValue = minerRewardForHeight(1) / 4;
  testing::ChainSummary summary;
  ASSERT_TRUE(testing::ExtendChain(chain, o, &summary));
  ASSERT_EQ(chain.size(), 8u);
  EXPECT_EQ(summary.blocks, 5);
  EXPECT_EQ(summary.payments, 5);
  EXPECT_EQ(chain[3]->PreviousHash(), ledger->GetBlocks()[2]->Hash());
  EXPECT_EQ(chain[3]->Timestamp(), chain[2]->Timestamp() + NANOS_PER_SECOND);
  EXPECT_EQ(ledger->JudgeChain(chain), ChainAdoption::kAdopted);

  // Eight payments of a quarter reward each are more than two rewards hold.
  chain = ledger->GetBlocks();
  o.blocks = 20;
  const Status st = testing::ExtendChain(chain, o);
  EXPECT_FALSE(st);
  EXPECT_NE(st.message().find("cannot fund the payments at height 10"), std::string::npos) << st.message();
}

TEST(ChainBuilderTest, SlowMiningTipIsLoadedAtDifficultyFive) {
  testing::ForkHeights forks(1000, 1000);
  const ChainList chain = testing::BuildChain(testing::SlowMiningOptions(Account::New().address, NowNanos()));
  ASSERT_EQ(chain.size(), 10u);
  for (int64_t h = 1; h < 9; ++h) EXPECT_TRUE(blockPoWValid(*chain[h], h)) << h;
  EXPECT_EQ(chain[9]->difficulty, 5);
  EXPECT_EQ(chain[9]->nonce, 0) << "the difficulty-5 proof is not searched";
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteChainFile(dir.path(), 5001, chain));
  auto ledger = Blockchain::NewBlockchainWithPersistence(Account::New().address, 5001, dir.file("blockchain_5001.json"));
  EXPECT_EQ(ledger->TipHeight(), 9);
  EXPECT_EQ(ledger->CurrentDifficultyForTest(), 5);
}

}  // namespace
}  // namespace varnak
