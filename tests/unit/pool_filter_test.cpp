// Pool re-filtering: pruning by hash, and the re-test of every waiting
// transaction after the node adopts another chain. Each row sets up a node
// and a peer that share a prefix, lets them diverge, has the node adopt the
// peer's chain, and states the pool and the log lines that follow.
#include <gtest/gtest.h>

#include <functional>
#include <fstream>

#include "blockchain_test_access.h"
#include "core/amount.h"
#include "core/log.h"
#include "ledger/game.h"
#include "ledger/validation.h"
#include "ledger_fixture.h"
#include "support/chain_builder.h"
#include "support/pool_support.h"

namespace varnak {
namespace {

using testing::Account;
using testing::HashOf;
using testing::PoolHashes;
using testing::Signed;
constexpr int64_t V = UNITS_PER_VARNAK;
constexpr int64_t GAME_FORK = 3;

const std::string CELL_X = "8928308280fffff";
const std::string CELL_Y = "8928308280bffff";
const std::string CELL_Z = "89283082807ffff";

std::string Land(const std::string& cell) { return "{\"h3\":\"" + cell + "\"}"; }

TxArgs PlayReward(const PrivateKey& key, const std::string& recipient, int64_t value) {
  return testing::SignedBy(key, std::string(GAME_ORACLE_SENDER), recipient, value, 0, std::string(TX_TYPE_PLAY_REWARD));
}

// --- Pruning ---------------------------------------------------------------

TEST(PrunePoolTest, RemovesExactlyTheNamedTransactionsAndKeepsTheOrder) {
  testing::ForkHeights forks{1000, 1000};
  const Account alice = Account::New();
  const Account bob = Account::New();
  struct Case {
    std::vector<int> remove;  // indexes of the three waiting payments
    bool unknownHash;         // also name a hash the pool does not hold
    std::vector<int> left;
  } cases[] = {
      {{}, false, {0, 1, 2}},
      {{1}, false, {0, 2}},
      {{0, 2}, false, {1}},
      {{}, true, {0, 1, 2}},
      {{0, 1, 2}, false, {}},
  };
  for (const auto& c : cases) {
    auto bc = testing::NewLedger(alice.address);
    testing::MineBlocks(*bc, 1);
    std::vector<std::string> h;
    for (int i = 1; i <= 3; ++i) {
      const TxArgs tx = Signed(alice, bob.address, i * V);
      ASSERT_TRUE(bc->AddTypedTransaction(tx));
      h.push_back(HashOf(tx));
    }
    std::unordered_set<std::string> remove;
    for (int i : c.remove) remove.insert(h[i]);
    if (c.unknownHash) remove.insert(std::string(64, 'f'));
    BlockchainTestAccess::PrunePool(*bc, remove);
    std::vector<std::string> expected;
    for (int i : c.left) expected.push_back(h[i]);
    EXPECT_EQ(PoolHashes(*bc), expected) << "removing " << ::testing::PrintToString(c.remove);
  }
}

// --- Re-filtering after a chain replacement ------------------------------------

// Node and peer share the genesis block and two blocks mined by the node, so
// Alice holds 100 VARNAK on both; the game fork is at height 3.
struct Scene {
  Account alice = Account::New();
  Account bob = Account::New();
  Account carol = Account::New();
  Account miner = Account::New();  // mines the peer's blocks
  PrivateKey oracle = GeneratePrivateKey();
  testing::TempDir dir;
  std::shared_ptr<Blockchain> node;
  std::shared_ptr<Blockchain> peer;
  std::vector<std::string> expectPool;   // hash texts, in order
  std::vector<std::string> expectLines;  // the reorganisation and filter lines, in order

  void Admit(Blockchain& bc, const TxArgs& tx) { ASSERT_TRUE(bc.AddTypedTransaction(tx)); }
  // The peer takes over the node's chain (it has more work).
  void PeerFollows() { ASSERT_TRUE(peer->ConsiderChain(node->GetBlocks())); }
  void MineAt(Blockchain& bc, int64_t difficulty, int n) {
    for (int i = 0; i < n; ++i) {
      bc.SetCurrentDifficultyForTest(difficulty);
      ASSERT_TRUE(bc.Mining());
    }
  }
};

struct FilterCase {
  const char* name;
  std::function<void(Scene&)> diverge;
};

std::string Dropped(const std::string& what) { return "Havuzdan elendi (" + what; }

const std::vector<FilterCase>& FilterCases() {
  static const std::vector<FilterCase> rows = {
      {"EverythingStillValidStays",
       [](Scene& s) {
         const TxArgs pay = Signed(s.alice, s.bob.address, 5 * V, 10);
         const TxArgs claim = Signed(s.alice, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELL_X));
         const TxArgs reward = PlayReward(s.oracle, s.carol.address, 15 * V);
         for (const auto& tx : {pay, claim, reward}) s.Admit(*s.node, tx);
         s.expectPool = {HashOf(pay), HashOf(claim), HashOf(reward)};
       }},
      {"SecondClaimOfOneCellIsDroppedWithItsLine",
       [](Scene& s) {
         // Two claims of one cell can only meet in a pool through a chain
         // the node never validated: here a chain file holding both.
         ChainList chain = testing::CopyChain(s.node->GetBlocks());
         auto first = testing::SignedRecord(s.alice.key, s.alice.address, std::string(BURN_ADDRESS), CLAIM_FEE, 0,
                                            NowNanos(), "claim_hex", Land(CELL_X));
         auto second = testing::SignedRecord(s.bob.key, s.bob.address, std::string(BURN_ADDRESS), CLAIM_FEE, 0,
                                             NowNanos(), "claim_hex", Land(CELL_X));
         ASSERT_TRUE(testing::AppendBlock(chain, s.alice.address, {first, second}));
         const std::string file = s.dir.file("blockchain_5001.json");
         std::ofstream(file) << testing::ChainFileText(chain);
         s.node = testing::NewLedger(s.alice.address, file);
         s.node->SetGameOracleKey(s.oracle.pub);
         ASSERT_EQ(s.node->TipHeight(), 3);
         s.expectPool = {first->HashStr()};
         s.expectLines = {"Reorg: terk edilen fork'tan 2 işlem havuza geri alındı",
                          Dropped("Ayni hucre icin bekleyen islem var): ") + second->HashStr()};
       }},
      {"ClaimOfACellClaimedInTheNewChain",
       [](Scene& s) {
         s.Admit(*s.node, Signed(s.alice, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELL_X)));
         s.MineAt(*s.peer, 1, 1);  // the peer's miner earns the claim fee
         s.Admit(*s.peer, Signed(s.miner, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELL_X)));
         s.MineAt(*s.peer, 1, 1);
         s.expectLines = {Dropped("hücre sahiplenilmiş): ") + CELL_X};
       }},
      {"TransferOfACellThatBecameTheSendersCapital",
       [](Scene& s) {
         // On the node Alice claimed Z first (her capital), then Y, and waits
         // to give Y away; on the peer's chain Y is her first claim.
         const TxArgs claimZ = Signed(s.alice, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELL_Z));
         const TxArgs claimY = Signed(s.alice, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELL_Y));
         s.Admit(*s.node, claimZ);
         s.Admit(*s.node, claimY);
         s.MineAt(*s.node, 1, 1);
         s.Admit(*s.node, Signed(s.alice, s.carol.address, 0, 0, "transfer_hex", Land(CELL_Y)));
         s.Admit(*s.peer, claimY);
         s.MineAt(*s.peer, 1, 1);
         s.expectPool = {HashOf(claimZ)};
         s.expectLines = {"Reorg: terk edilen fork'tan 1 işlem havuza geri alındı",
                          Dropped("devir geçersiz): ") + CELL_Y};
       }},
      {"SecondPaymentOverTheNewBalance",
       [](Scene& s) {
         // 100 VARNAK on the prefix plus a 35 VARNAK reward on the node: both
         // payments fit there, only the first fits the peer's chain.
         s.MineAt(*s.node, 1, 1);
         const TxArgs first = Signed(s.alice, s.bob.address, 6'050'000'000, 1000);
         const TxArgs second = Signed(s.alice, s.carol.address, 6'050'000'000, 1000);
         s.Admit(*s.node, first);
         s.Admit(*s.node, second);
         s.expectPool = {HashOf(first)};
         s.expectLines = {Dropped("yetersiz bakiye): ") + s.alice.address + " -> " + s.carol.address +
                          " (60.5 VARNAK)"};
       }},
      {"ItemTransferOfAnItemNowOwnedBySomeoneElseIsDropped",
       [](Scene& s) {
         // Kept, it would make the node's next block one its own rules refuse.
         const TxArgs mint = Signed(s.alice, std::string(BURN_ADDRESS), MINT_FEE, 0, "mint_item", "{\"kind\":\"bow\"}");
         s.Admit(*s.node, mint);
         s.MineAt(*s.node, 1, 1);
         s.PeerFollows();
         const std::string item = "{\"item\":\"" + HashOf(mint) + "\"}";
         const TxArgs toBob = Signed(s.alice, s.bob.address, 0, 1000, "transfer_item", item);
         s.Admit(*s.node, toBob);
         s.Admit(*s.peer, Signed(s.alice, s.carol.address, 0, 0, "transfer_item", item));
         s.MineAt(*s.peer, 1, 1);
         s.expectPool = {};
         s.expectLines = {Dropped("eşya devri geçersiz): " + HashOf(mint))};
       }},
      {"SecondPlayRewardOverTheNewBudget",
       [](Scene& s) {
         // The node accrued 3 * 15 VARNAK and offers 15 more to the next
         // block: 60 in all. The peer's heavier chain accrued 2 * 15: 45.
         s.MineAt(*s.node, 1, 3);
         const TxArgs first = PlayReward(s.oracle, s.carol.address, 40 * V);
         const TxArgs second = PlayReward(s.oracle, s.bob.address, 20 * V);
         s.Admit(*s.node, first);
         s.Admit(*s.node, second);
         s.MineAt(*s.peer, 2, 2);
         s.expectPool = {HashOf(first)};
         s.expectLines = {Dropped("oyun bütçesi aşımı): 20 VARNAK")};
       }},
  };
  return rows;
}

class PoolFilterTest : public ::testing::TestWithParam<FilterCase> {
 protected:
  testing::ForkHeights forks{GAME_FORK, 1000};
};

TEST_P(PoolFilterTest, PoolAfterAdoption) {
  Scene s;
  s.node = testing::NewLedger(s.alice.address);
  s.node->SetGameOracleKey(s.oracle.pub);
  testing::MineBlocks(*s.node, 2);
  s.peer = testing::NewLedger(s.miner.address);
  s.peer->SetGameOracleKey(s.oracle.pub);
  s.PeerFollows();
  GetParam().diverge(s);
  if (HasFatalFailure()) return;
  // The peer's chain must carry more work than the node's.
  for (int i = 0; i < 20 && chainWork(s.peer->GetBlocks()) <= chainWork(s.node->GetBlocks()); ++i)
    s.MineAt(*s.peer, 1, 1);

  ScopedLogCapture log;
  ASSERT_TRUE(s.node->ConsiderChain(s.peer->GetBlocks()));
  EXPECT_EQ(PoolHashes(*s.node), s.expectPool);
  std::vector<std::string> lines;
  for (const auto& l : log.Lines())
    if (l.rfind("Reorg:", 0) == 0 || l.rfind("Havuzdan elendi", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, s.expectLines);
  // The seen set is rebuilt after filtering: dropped transactions are forgotten.
  size_t inChain = 0;
  for (const auto& b : s.node->GetBlocks()) inChain += b->Transactions().size();
  EXPECT_EQ(s.node->SeenCountForTest(), inChain + s.expectPool.size());
  // What stayed goes into the node's next block, which its own rules accept.
  s.node->SetCurrentDifficultyForTest(1);
  ASSERT_TRUE(s.node->Mining());
  EXPECT_FALSE(s.node->TransactionPool().has_value());
  EXPECT_EQ(s.node->GetBlocks().back()->Transactions().size(), 1 + s.expectPool.size());
  EXPECT_TRUE(ValidChainWithOracleAt(s.node->GetBlocks(), s.oracle.pub, NowNanos()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolFilterTest, ::testing::ValuesIn(FilterCases()),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnak
