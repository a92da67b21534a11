// The miner never makes a block its own rules refuse. A pool transaction that
// stopped holding since it was admitted (the chain changed under it) is left
// out of the block and leaves the pool with its log line; whatever the node
// mines, a fresh node's judgement of its chain is "adopted".
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <random>

#include "blockchain_test_access.h"
#include "core/amount.h"
#include "core/log.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "ledger/validation.h"
#include "ledger_fixture.h"
#include "support/chain_builder.h"

namespace varnak {
namespace {

using testing::Account;
using testing::SignedRecord;
constexpr int64_t V = UNITS_PER_VARNAK;
constexpr int64_t GAME_FORK = 2;

const std::string CELLS[] = {"8928308280fffff", "8928308280bffff", "89283082807ffff",
                             "89283082803ffff", "8928308281bffff", "89283082813ffff"};
std::string Land(const std::string& cell) { return "{\"h3\":\"" + cell + "\"}"; }
std::string Item(const std::string& id) { return "{\"item\":\"" + id + "\"}"; }

// A node holding only its genesis block judges the chain: the verdict a new
// node joining the network would give it.
::testing::AssertionResult FreshNodeAdopts(const ChainList& chain, const PrivateKey& oracle) {
  auto fresh = testing::NewLedger(Account::New().address);
  fresh->SetGameOracleKey(oracle.pub);
  if (fresh->JudgeChain(chain) == ChainAdoption::kAdopted) return ::testing::AssertionSuccess();
  const ChainVerdict v = JudgeChainAt(chain, oracle.pub, NowNanos());
  return ::testing::AssertionFailure() << "a fresh node refuses the chain of " << chain.size()
                                       << " blocks: chain reason " << static_cast<int>(v.reason) << ", "
                                       << RefusalLogLine(v.tx);
}

// --- One stale transaction in the pool ------------------------------------------

// Alice mines and owns a capital X, a plot Y and a sword; Bob has 10 VARNAK.
struct Scene {
  Account alice = Account::New();
  Account bob = Account::New();
  Account carol = Account::New();
  PrivateKey oracle = GeneratePrivateKey();
  std::shared_ptr<Blockchain> node = testing::NewLedger(alice.address);
  std::string sword;

  void Build() {
    node->SetGameOracleKey(oracle.pub);
    testing::MineBlocks(*node, 2);
    const std::string burn(BURN_ADDRESS);
    ASSERT_TRUE(node->AddTypedTransaction(testing::Signed(alice, burn, CLAIM_FEE, 0, "claim_hex", Land(CELLS[0]))));
    ASSERT_TRUE(node->AddTypedTransaction(testing::Signed(alice, burn, CLAIM_FEE, 0, "claim_hex", Land(CELLS[1]))));
    const TxArgs mint = testing::Signed(alice, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"sword\"}");
    ASSERT_TRUE(node->AddTypedTransaction(mint));
    sword = mint.Record()->HashStr();
    ASSERT_TRUE(node->AddTypedTransaction(testing::Signed(alice, bob.address, 10 * V)));
    testing::MineBlocks(*node, 1);
  }
  TransactionPtr From(const Account& a, const std::string& to, int64_t value, int64_t fee = 0,
                      const std::string& type = "", const std::string& payload = "") const {
    return SignedRecord(a.key, a.address, to, value, fee, NowNanos(), type, payload);
  }
};

struct StaleCase {
  const char* name;
  // Records put in the pool untested, in order.
  std::function<std::vector<TransactionPtr>(const Scene&)> pool;
  // Of those, the ones the block takes (indexes), and the drop lines logged.
  std::vector<size_t> taken;
  std::vector<std::string> lines;
};

const std::vector<StaleCase>& StaleCases() {
  static const std::vector<StaleCase> rows = {
      {"ItemTransferOfAnItemGivenAway",
       [](const Scene& s) {
         return std::vector<TransactionPtr>{s.From(s.alice, s.carol.address, 0, 0, "transfer_item", Item(s.sword)),
                                            s.From(s.alice, s.bob.address, 0, 0, "transfer_item", Item(s.sword))};
       },
       {0},
       {"Havuzdan elendi (eşya devri geçersiz): "}},
      {"ClaimOfAnOwnedCell",
       [](const Scene& s) {
         return std::vector<TransactionPtr>{
             s.From(s.bob, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELLS[0]))};
       },
       {},
       {"Havuzdan elendi (hücre sahiplenilmiş): 8928308280fffff"}},
      {"SecondClaimOfOneCell",
       [](const Scene& s) {
         return std::vector<TransactionPtr>{
             s.From(s.bob, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELLS[2])),
             s.From(s.alice, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELLS[2]))};
       },
       {0},
       {"Havuzdan elendi (hücre sahiplenilmiş): 89283082807ffff"}},
      {"TransferOfTheCapital",
       [](const Scene& s) {
         return std::vector<TransactionPtr>{s.From(s.alice, s.bob.address, 0, 0, "transfer_hex", Land(CELLS[0]))};
       },
       {},
       {"Havuzdan elendi (devir geçersiz): 8928308280fffff"}},
      {"SpendBeyondTheBalance",
       [](const Scene& s) {
         return std::vector<TransactionPtr>{s.From(s.bob, s.carol.address, 6 * V), s.From(s.bob, s.carol.address, 5 * V)};
       },
       {0},
       {"Havuzdan elendi (yetersiz bakiye): "}},
      {"SpendOfCoinsReceivedEarlierInTheBlockIsTaken",
       [](const Scene& s) {
         return std::vector<TransactionPtr>{s.From(s.bob, s.carol.address, 6 * V), s.From(s.carol, s.bob.address, 5 * V)};
       },
       {0, 1},
       {}},
      {"PlayRewardsBeyondTheBudget",
       [](const Scene& s) {
         const int64_t budget = gamePoolForHeight(2) + gamePoolForHeight(3) + gamePoolForHeight(4);
         return std::vector<TransactionPtr>{
             SignedRecord(s.oracle, std::string(GAME_ORACLE_SENDER), s.bob.address, budget - 5, 0, NowNanos(),
                          "play_reward", "{}"),
             SignedRecord(s.oracle, std::string(GAME_ORACLE_SENDER), s.carol.address, 6, 0, NowNanos(), "play_reward",
                          "{}")};
       },
       {0},
       {"Havuzdan elendi (oyun bütçesi aşımı): 0.00000006 VARNAK"}},
  };
  return rows;
}

class StaleTransactionTest : public ::testing::TestWithParam<StaleCase> {
 protected:
  testing::ForkHeights forks{GAME_FORK, 1000};
};

TEST_P(StaleTransactionTest, LeftOutOfTheBlockAndDroppedFromThePool) {
  const StaleCase& row = GetParam();
  Scene s;
  s.Build();
  if (HasFatalFailure()) return;
  const std::vector<TransactionPtr> pool = row.pool(s);
  for (const auto& t : pool) BlockchainTestAccess::PutInPool(*s.node, t);

  ScopedLogCapture log;
  s.node->SetCurrentDifficultyForTest(1);
  ASSERT_TRUE(s.node->Mining());
  const ChainList chain = s.node->GetBlocks();
  const auto& txs = chain.back()->Transactions();
  ASSERT_EQ(txs.size(), 1 + row.taken.size());
  for (size_t i = 0; i < row.taken.size(); ++i) EXPECT_EQ(txs[1 + i]->HashStr(), pool[row.taken[i]]->HashStr());
  EXPECT_FALSE(s.node->TransactionPool().has_value()) << "what was left out stays in the pool";
  std::vector<std::string> dropped;
  for (const auto& l : log.Lines())
    if (l.rfind("Havuzdan elendi", 0) == 0) dropped.push_back(l);
  ASSERT_EQ(dropped.size(), row.lines.size());
  for (size_t i = 0; i < dropped.size(); ++i) EXPECT_EQ(dropped[i].rfind(row.lines[i], 0), 0u) << dropped[i];
  EXPECT_TRUE(FreshNodeAdopts(chain, s.oracle));
  // A dropped transaction is forgotten: it may be sent again.
  size_t inChain = 0;
  for (const auto& b : chain) inChain += b->Transactions().size();
  EXPECT_EQ(s.node->SeenCountForTest(), inChain);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleTransactionTest, ::testing::ValuesIn(StaleCases()),
                         [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// A typed transaction waits in the pool while the node adopts a chain that is
// still below the game fork: the block at that height may not hold it.
TEST(StaleTransactionBelowTheForkTest, TypedTransactionIsLeftOut) {
  testing::ForkHeights forks{3, 1000};
  Scene s;
  s.node->SetGameOracleKey(s.oracle.pub);
  testing::MineBlocks(*s.node, 1);
  BlockchainTestAccess::PutInPool(
      *s.node, s.From(s.alice, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex", Land(CELLS[0])));
  ScopedLogCapture log;
  s.node->SetCurrentDifficultyForTest(1);
  ASSERT_TRUE(s.node->Mining());
  EXPECT_EQ(s.node->GetBlocks().back()->Transactions().size(), 1u);
  EXPECT_TRUE(log.Contains("Havuzdan elendi (Tipli islemler oyun fork'undan once gecersiz): "));
  EXPECT_TRUE(FreshNodeAdopts(s.node->GetBlocks(), s.oracle));
}

// --- Random chains, pools and adoptions ------------------------------------------

// Three nodes, each admitting its own random transactions (nothing relayed,
// so their pools disagree), mining, and adopting each other's chains:
// reorganisations bring back abandoned transactions and leave stale item
// transfers, land claims taken by the new chain, spent balances and spent
// budget behind in the pools. Every block any node mines must be accepted by
// a fresh node.
class RandomNetwork {
 public:
  explicit RandomNetwork(uint64_t seed) : rng_(seed) {
    for (auto& w : wallets_) w = Account::New();
    for (size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i] = testing::NewLedger(wallets_[i].address);
      nodes_[i]->SetGameOracleKey(oracle_.pub);
    }
  }

  void Run(int steps) {
    ASSERT_TRUE(Mine(0, 3));
    for (size_t i = 1; i < nodes_.size(); ++i) ASSERT_TRUE(nodes_[i]->ConsiderChain(nodes_[0]->GetBlocks()));
    for (int step = 0; step < steps; ++step) {
      const size_t n = rng_() % nodes_.size();
      switch (rng_() % 10) {
        case 0: case 1: case 2:
          for (int k = 1 + rng_() % 3; k > 0; --k) Submit(*nodes_[n]);
          break;
        case 3: case 4:
          Conflict(n, (n + 1 + rng_() % (nodes_.size() - 1)) % nodes_.size());
          break;
        case 5: case 6: case 7:
          ASSERT_TRUE(Mine(n, 1 + rng_() % 2)) << "step " << step;
          break;
        default: {
          const size_t from = (n + 1 + rng_() % (nodes_.size() - 1)) % nodes_.size();
          const ChainList old = nodes_[n]->GetBlocks();
          if (nodes_[n]->ConsiderChain(nodes_[from]->GetBlocks())) {
            const ChainList adopted = nodes_[n]->GetBlocks();
            // A reorganisation when the old tip is not in the adopted chain.
            if (adopted.size() < old.size() || adopted[old.size() - 1]->HashStr() != old.back()->HashStr())
              ++reorganisations;
          }
          break;
        }
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  int reorganisations = 0;
  int blocksMined = 0;

 private:
  // Mines `count` blocks at node n; each must pass a fresh node's judgement.
  ::testing::AssertionResult Mine(size_t n, int count) {
    for (int i = 0; i < count; ++i) {
      nodes_[n]->SetCurrentDifficultyForTest(1);
      if (!nodes_[n]->Mining()) return ::testing::AssertionFailure() << "node " << n << " could not mine";
      ++blocksMined;
      auto verdict = FreshNodeAdopts(nodes_[n]->GetBlocks(), oracle_);
      if (!verdict) return verdict << " (mined by node " << n << ")";
    }
    return ::testing::AssertionSuccess();
  }

  const Account& AnyWallet() { return wallets_[rng_() % wallets_.size()]; }

  // One random transaction of a random kind, built from what the node knows;
  // admission may refuse it, which is fine.
  void Submit(Blockchain& node) {
    const std::string burn(BURN_ADDRESS);
    const Account& w = AnyWallet();
    TxArgs tx;
    switch (rng_() % 7) {
      case 0:
      case 1: {
        const int64_t balance = node.CalculateTotalAmount(w.address);
        const int64_t value = 1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(std::max<int64_t>(balance, 1)));
        tx = testing::Signed(w, AnyWallet().address, value, static_cast<int64_t>(rng_() % 1000));
        break;
      }
      case 2:
        tx = testing::Signed(w, burn, CLAIM_FEE, 0, "claim_hex", Land(CELLS[rng_() % std::size(CELLS)]));
        break;
      case 3: {
        const auto lands = node.Lands("");
        if (lands.empty()) return;
        const LandRecord& plot = lands[rng_() % lands.size()];
        const Account* owner = Owner(plot.Owner);
        if (!owner) return;
        tx = testing::Signed(*owner, AnyWallet().address, 0, 0, "transfer_hex", Land(plot.H3));
        break;
      }
      case 4:
        tx = testing::Signed(w, burn, MINT_FEE, 0, "mint_item", "{\"kind\":\"sword\"}");
        break;
      case 5: {
        const auto items = node.Items("", "");
        if (items.empty()) return;
        const ItemRecord& item = items[rng_() % items.size()];
        const Account* owner = Owner(item.Owner);
        if (!owner) return;
        tx = testing::Signed(*owner, AnyWallet().address, 0, 0, "transfer_item", Item(item.ID));
        break;
      }
      default:
        tx = testing::SignedBy(oracle_, std::string(GAME_ORACLE_SENDER), AnyWallet().address,
                               1 + static_cast<int64_t>(rng_() % (20 * V)), 0, "play_reward", "{}");
        break;
    }
    node.AddTypedTransaction(tx);
  }

  // The same item, plot, free cell or coins given two ways at two nodes: once
  // one node adopts the other's chain, its pool holds the loser.
  void Conflict(size_t a, size_t b) {
    Blockchain& na = *nodes_[a];
    Blockchain& nb = *nodes_[b];
    const std::string burn(BURN_ADDRESS);
    auto both = [&](const TxArgs& x, const TxArgs& y) {
      na.AddTypedTransaction(x);
      nb.AddTypedTransaction(y);
    };
    switch (rng_() % 5) {
      case 0: {
        const auto items = na.Items("", "");
        if (items.empty()) return;
        const ItemRecord& item = items[rng_() % items.size()];
        const Account* owner = Owner(item.Owner);
        if (!owner) return;
        both(testing::Signed(*owner, AnyWallet().address, 0, 0, "transfer_item", Item(item.ID)),
             testing::Signed(*owner, AnyWallet().address, 0, 1, "transfer_item", Item(item.ID)));
        break;
      }
      case 1: {
        const auto lands = na.Lands("");
        if (lands.empty()) return;
        const LandRecord& plot = lands[rng_() % lands.size()];
        const Account* owner = Owner(plot.Owner);
        if (!owner) return;
        both(testing::Signed(*owner, AnyWallet().address, 0, 0, "transfer_hex", Land(plot.H3)),
             testing::Signed(*owner, AnyWallet().address, 0, 1, "transfer_hex", Land(plot.H3)));
        break;
      }
      case 2: {
        const std::string cell = CELLS[rng_() % std::size(CELLS)];
        both(testing::Signed(AnyWallet(), burn, CLAIM_FEE, 0, "claim_hex", Land(cell)),
             testing::Signed(AnyWallet(), burn, CLAIM_FEE, 1, "claim_hex", Land(cell)));
        break;
      }
      case 3: {
        const Account& w = AnyWallet();
        const int64_t balance = na.CalculateTotalAmount(w.address);
        if (balance < 2) return;
        both(testing::Signed(w, AnyWallet().address, balance - 1, 1),
             testing::Signed(w, AnyWallet().address, balance - 1, 1));
        break;
      }
      default: {
        const int64_t value = 5 * V + static_cast<int64_t>(rng_() % (10 * V));
        both(testing::SignedBy(oracle_, std::string(GAME_ORACLE_SENDER), AnyWallet().address, value, 0, "play_reward",
                               "{}"),
             testing::SignedBy(oracle_, std::string(GAME_ORACLE_SENDER), AnyWallet().address, value, 0, "play_reward",
                               "{}"));
        break;
      }
    }
  }

  const Account* Owner(const std::string& address) const {
    for (const auto& w : wallets_)
      if (w.address == address) return &w;
    return nullptr;
  }

  std::mt19937_64 rng_;
  std::array<Account, 6> wallets_;
  std::array<std::shared_ptr<Blockchain>, 3> nodes_;
  PrivateKey oracle_ = GeneratePrivateKey();
};

TEST(RandomNetworkTest, EveryMinedBlockIsAcceptedByAFreshNode) {
  testing::ForkHeights forks{GAME_FORK, 1000};
  ScopedLogCapture log;
  int reorganisations = 0;
  int mined = 0;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomNetwork net(seed);
    net.Run(80);
    if (HasFatalFailure()) return;
    reorganisations += net.reorganisations;
    mined += net.blocksMined;
  }
  // The schedule reaches what the test is for: blocks, reorganisations and
  // pool transactions that stopped holding.
  EXPECT_GT(mined, 50);
  EXPECT_GT(reorganisations, 5);
  EXPECT_GT(log.Count("Havuzdan elendi"), 0u);
}

}  // namespace
}  // namespace varnak
