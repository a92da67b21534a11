// Mining: the reward transaction, the pool after an attempt, stale attempts,
// statistics, and the mining switch.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ledger/pow.h"

#include "blockchain_test_access.h"
#include "core/log.h"
#include "ledger/economy.h"
#include "ledger_fixture.h"

namespace varnak {
namespace {

using testing::Account;
using testing::Signed;
constexpr int64_t V = 100000000;

class MiningTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();
  std::shared_ptr<Blockchain> bc = testing::NewLedger(alice.address);
};

TEST_F(MiningTest, EmptyPoolMinesTheRewardAlone) {
  ASSERT_TRUE(bc->Mining());
  auto blocks = bc->GetBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  const auto& txs = blocks[1]->Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0]->Sender(), "THE BLOCKCHAIN");
  EXPECT_EQ(txs[0]->Recipient(), alice.address);
  EXPECT_EQ(txs[0]->Value(), minerRewardForHeight(1));
  EXPECT_EQ(txs[0]->Fee(), 0);
  EXPECT_EQ(blocks[1]->PreviousHash(), blocks[0]->Hash());
  EXPECT_TRUE(blockPoWValid(*blocks[1], 1));
  EXPECT_GE(blocks[1]->MiningTime(), 0);
}

TEST_F(MiningTest, RewardCarriesTheFeesAndPoolFollowsInOrder) {
  testing::MineBlocks(*bc, 1);
  TxArgs a = Signed(alice, bob.address, 1 * V, 1000);
  TxArgs b = Signed(alice, bob.address, 2 * V, 2500);
  ASSERT_TRUE(bc->AddTypedTransaction(a));
  ASSERT_TRUE(bc->AddTypedTransaction(b));
  testing::MineBlocks(*bc, 1);
  auto blocks = bc->GetBlocks();
  const auto& txs = blocks[2]->Transactions();
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0]->Value(), minerRewardForHeight(2) + 3500);
  EXPECT_EQ(txs[1]->Value(), 1 * V);
  EXPECT_EQ(txs[2]->Value(), 2 * V);
  EXPECT_FALSE(bc->TransactionPool().has_value());
  EXPECT_EQ(bc->CalculateTotalAmount(bob.address), 3 * V);
  EXPECT_EQ(bc->CalculateTotalAmount(alice.address), 2 * minerRewardForHeight(1) + 3500 - 3 * V - 3500);
}

// The search hashes patched texts on several threads; its answer must be the
// nonce a sequential search from 0 with the plain rules finds.
TEST_F(MiningTest, SearchFindsTheSmallestValidNonceInBothRegimes) {
  testing::MineBlocks(*bc, 1);
  ASSERT_TRUE(bc->AddTypedTransaction(Signed(alice, bob.address, 1 * V, 7, "", "")));
  const ChainList chain = bc->GetBlocks();
  const Hash32 prev = chain.back()->Hash();
  std::vector<TransactionPtr> txs = {Transaction::NewTransaction("THE BLOCKCHAIN", alice.address, 5),
                                     std::make_shared<Transaction>(*(*bc->TransactionPool())[0])};
  for (int64_t difficulty : {1, 2, 3}) {
    auto [nonce, elapsed] = bc->proofOfWork(prev, txs, difficulty, 123, 2);
    EXPECT_GE(elapsed, 0);
    ASSERT_TRUE(ValidProof(nonce, prev, txs, true, difficulty)) << difficulty;
    for (int64_t n = 0; n < nonce; ++n) ASSERT_FALSE(ValidProof(n, prev, txs, true, difficulty)) << n;
  }
  ResetForkHeightsForTest(1000, 2);  // height 2 is now under the compact-target rules
  const uint32_t nbits = 0x1f100000;  // three leading zero digits' worth
  auto [nonce, elapsed] = bc->proofOfWork(prev, txs, nbits, 777, 2);
  Block b;
  b.timestamp = 777;
  b.previousHash = prev;
  b.transactions = txs;
  b.hasTransactions = true;
  b.difficulty = nbits;
  for (int64_t n = 0; n <= nonce; ++n) {
    b.nonce = n;
    ASSERT_EQ(hashMeetsTarget(nbits, b.Hash()), n == nonce) << n;
  }
}

TEST_F(MiningTest, StatsCountRewardsOfTheAddress) {
  testing::MineBlocks(*bc, 3);
  MiningStats s = bc->StatsForUI(alice.address);
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.Height, 3);
  EXPECT_EQ(s.BlocksByMe, 3);
  EXPECT_EQ(s.RewardByMe, 15000000000);
  EXPECT_EQ(s.LastBlockHash, bc->GetBlocks().back()->HashStr());
  EXPECT_EQ(bc->StatsForUI("").BlocksByMe, 0);
}

TEST_F(MiningTest, StatsNeverWaitForTheLock) {
  testing::MineBlocks(*bc, 1);
  const MiningStats fresh = bc->StatsForUI(alice.address);
  MiningStats s;
  BlockchainTestAccess::WhileLocked(*bc, [&] {
    s = bc->StatsForUI(alice.address);  // would deadlock if it waited
  });
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.Height, fresh.Height);
  EXPECT_EQ(s.LastBlockHash, fresh.LastBlockHash);
  EXPECT_EQ(s.HashAttempts, bc->HashAttempts());
}

TEST_F(MiningTest, TransactionAdmittedDuringTheSearchStaysInThePool) {
  testing::MineBlocks(*bc, 1);
  TxArgs early = Signed(alice, bob.address, 1 * V);
  TxArgs late = Signed(alice, bob.address, 2 * V);
  ASSERT_TRUE(bc->AddTypedTransaction(early));
  bc->SetMiningHookForTest([&] { ASSERT_TRUE(bc->AddTypedTransaction(late)); });
  ASSERT_TRUE(bc->Mining());
  bc->SetMiningHookForTest(nullptr);
  auto pool = bc->TransactionPool();
  ASSERT_TRUE(pool.has_value());
  ASSERT_EQ(pool->size(), 1u);
  EXPECT_EQ((*pool)[0]->Value(), 2 * V);
  EXPECT_EQ(bc->GetBlocks().back()->Transactions().size(), 2u);
}

TEST_F(MiningTest, BlockAppendedDuringTheSearchMakesTheAttemptStale) {
  bc->SetMiningHookForTest([&] { bc->CreateBlock(0, bc->GetBlocks().back()->Hash()); });
  ScopedLogCapture log;
  EXPECT_FALSE(bc->Mining());
  bc->SetMiningHookForTest(nullptr);
  EXPECT_TRUE(log.Contains("action=mining, status=stale"));
  EXPECT_EQ(bc->TipHeight(), 1);  // only the block the hook made
  EXPECT_EQ(bc->GetBlocks().back()->Transactions().size(), 0u);
}

// The difficulty steps after the tenth block when the ten came fast: the node
// logs the step when it mines that block, and a node loading the same chain
// takes the stepped difficulty without claiming a step of its own.
TEST_F(MiningTest, DifficultyStepIsLoggedByTheMinerNotAtLoad) {
  testing::TempDir dir;
  const std::string file = dir.file("blockchain_5001.json");
  auto node = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  node->SetCurrentDifficultyForTest(1);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(node->Mining());
  {
    ScopedLogCapture log;
    ASSERT_TRUE(node->Mining());  // the tenth block, genesis included
    EXPECT_EQ(log.Count("Difficulty increased: 1 -> 2"), 1u);
  }
  EXPECT_EQ(node->CurrentDifficultyForTest(), 2);
  ScopedLogCapture log;
  auto loaded = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  EXPECT_EQ(loaded->TipHeight(), 9);
  EXPECT_EQ(loaded->CurrentDifficultyForTest(), 2);
  EXPECT_EQ(log.Count("Difficulty"), 0u);
}

// The node pushes its chain to its peers from the mined-block hook: once per
// block this node appended, never for a stale attempt.
TEST_F(MiningTest, MinedBlockHookRunsOncePerAppendedBlock) {
  std::atomic<int> runs{0};
  int64_t heightSeen = -1;
  bc->SetBlockMinedHook([&] {
    ++runs;
    heightSeen = bc->TipHeight();  // the lock is free: the hook may call the ledger
  });
  ASSERT_TRUE(bc->Mining());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(heightSeen, 1);
  bc->SetMiningHookForTest([&] { bc->CreateBlock(0, bc->GetBlocks().back()->Hash()); });
  EXPECT_FALSE(bc->Mining());
  bc->SetMiningHookForTest(nullptr);
  EXPECT_EQ(runs.load(), 1) << "a stale attempt appended nothing";
  testing::MineBlocks(*bc, 2);
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(MiningTest, CallsDuringAnAttemptShareItInsteadOfSearchingAgain) {
  constexpr size_t kLate = 6;
  std::vector<std::future<bool>> late;
  // While the first attempt searches, more callers arrive and wait for it.
  bc->SetMiningHookForTest([&] {
    for (size_t i = 0; i < kLate; ++i) late.push_back(std::async(std::launch::async, [&] { return bc->Mining(); }));
    for (int i = 0; i < 2000 && bc->MiningWaitersForTest() < kLate; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ScopedLogCapture log;
  EXPECT_TRUE(bc->Mining());
  bc->SetMiningHookForTest(nullptr);
  for (auto& f : late) EXPECT_TRUE(f.get());  // the shared attempt's result
  EXPECT_EQ(late.size(), kLate);
  EXPECT_EQ(log.Count("action=mining, status=success"), 1u);
  EXPECT_EQ(log.Count("action=mining, status=stale"), 0u);
  EXPECT_EQ(bc->TipHeight(), 1);
}

TEST_F(MiningTest, ACallAskedForDuringAnAttemptGetsItsResultEvenWhenItComesLate) {
  // A request that waited in a queue while an attempt ran gets that attempt's
  // result; one asked for afterwards searches anew.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(bc->Mining());
  ScopedLogCapture log;
  EXPECT_TRUE(bc->Mining(asked));
  EXPECT_EQ(bc->TipHeight(), 1);
  EXPECT_EQ(log.Count("action=mining, status=success"), 0u);
  EXPECT_TRUE(bc->Mining());
  EXPECT_EQ(bc->TipHeight(), 2);
}

TEST_F(MiningTest, StartAndStopTheSwitch) {
  ResetForkHeightsForTest(1000, 1);  // economy rules: no 60-second pause between blocks
  EXPECT_FALSE(bc->IsMining());
  bc->StartMining();
  bc->StartMining();  // a second start adds no loop
  EXPECT_TRUE(bc->IsMining());
  for (int i = 0; i < 400 && bc->TipHeight() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ScopedLogCapture log;
  bc->StopMining();
  EXPECT_FALSE(bc->IsMining());
  EXPECT_TRUE(log.Contains("Mining durduruldu"));
  EXPECT_GE(bc->TipHeight(), 2);
  // The loop ends after the attempt it is in.
  for (int i = 0; i < 400 && bc->RunningMiningLoops() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(bc->RunningMiningLoops(), 0);
}

}  // namespace
}  // namespace varnak
