// A network partition: three nodes, each on a host of its own, share one
// network segment. One node's link is cut; it goes on admitting payments and
// mining alone while the other two mine more. Once the link is back, the
// periodic conflict resolution, unprompted, brings every node to the chain
// with the most work within two periods; the payments of the abandoned branch
// are back in the pool of the node that admitted them (a payment that only the
// abandoned block reward paid for is dropped), nothing of the winning side is
// lost, and the balances add up to the rewards minted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/amount.h"
#include "core/log.h"
#include "e2e/e2e_support.h"
#include "e2e/netns_lab.h"
#include "ledger/blockchain.h"
#include "ledger/economy.h"
#include "ledger/pow.h"

namespace varnak::e2e {
namespace {

// Every node sits on a host of its own, so all serve the default port, where
// the neighbour scan of the next address down looks for them.
constexpr uint16_t kApiPort = 5001;
// How often a node resolves conflicts with its peers on its own.
constexpr std::chrono::seconds kResolutionPeriod{45};

std::string PeerOf(const NetnsLab::Host& h) { return h.dataAddress + ":" + std::to_string(kApiPort); }

std::vector<std::string> PoolHashes(const NodeProcess& node) {
  std::vector<std::string> hashes;
  HttpClientResponse r = node.Get("/transactions");
  EXPECT_EQ(r.code, 200) << r.status.message();
  for (const Transaction& t : PoolTransactions(r.body)) hashes.push_back(t.HashStr());
  return hashes;
}

ChainList ChainOf(const std::string& chainJson) {
  ChainList chain;
  Status st = DecodeChainJSON(chainJson, &chain);
  EXPECT_TRUE(st.ok()) << st.message();
  return chain;
}

std::vector<std::string> SortedPeers(const NodeProcess& node) {
  std::vector<std::string> peers;
  for (const JsonValue& v : ParseBody(node.Get("/peers").body).items) peers.push_back(v.text);
  std::sort(peers.begin(), peers.end());
  return peers;
}

bool HasLogPrefix(const NodeProcess& node, std::string_view prefix) {
  for (const auto& l : node.LogLines())
    if (l.starts_with(prefix)) return true;
  return false;
}

class PartitionTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    if (::geteuid() != 0) {
      GTEST_SKIP() << "making network namespaces and veth links needs uid 0 (root, or root mapped in a user "
                      "namespace); this process runs as uid "
                   << ::geteuid();
    }
    Status made = NetnsLab::Create(3, &lab_);
    ASSERT_TRUE(made.ok()) << "cannot build the three-host network: " << made.message();
    for (size_t i = 0; i < 3; ++i) {
      // A ring of -peer settings; the announcements below close the mesh.
      NodeOptions o = Options({"-peer", PeerOf(lab_->host((i + 1) % 3))});
      o.netns = lab_->host(i).netns;
      o.bind = "0.0.0.0";
      o.host = lab_->host(i).controlAddress;
      o.apiPort = kApiPort;
      nodes_.push_back(StartNode(o));
      ASSERT_TRUE(nodes_.back());
    }
    for (const auto& n : nodes_) ASSERT_TRUE(FirstResolutionDone(*n)) << n->LogText();
    for (size_t i = 0; i < 3; ++i) {
      std::vector<std::string> others;
      for (size_t j = 0; j < 3; ++j) {
        if (j == i) continue;
        others.push_back(PeerOf(lab_->host(j)));
        HttpClientResponse r = nodes_[i]->Post("/peers", R"({"address":")" + others.back() + R"("})");
        ASSERT_EQ(r.code, 201) << r.status.message() << r.body;
      }
      std::sort(others.begin(), others.end());
      // Never itself, even after peer exchange.
      ASSERT_EQ(SortedPeers(*nodes_[i]), others);
    }
  }

  bool AllAt(const Tip& tip) const {
    return std::all_of(nodes_.begin(), nodes_.end(), [&](const auto& n) { return LatestBlock(*n) == tip; });
  }

  // Mines one block on the node and waits until the nodes it can reach hold it.
  Tip MineAndSpread(NodeProcess& miner, const std::vector<NodeProcess*>& reached) {
    MineOne(miner);
    const Tip tip = LatestBlock(miner);
    for (const NodeProcess* n : reached) EXPECT_TRUE(Eventually([&] { return LatestBlock(*n) == tip; })) << n->LogText();
    return tip;
  }

  std::string Pay(NodeProcess& node, const HDWallet& from, const std::string& to, int64_t units) {
    const TransactionRequest req = SignedRequest(from, to, units);
    HttpClientResponse r = node.Post("/transactions", req.MarshalJSON());
    EXPECT_EQ(r.code, 201) << r.status.message() << r.body << node.LogText();
    return RequestHash(req);
  }

  std::unique_ptr<NetnsLab> lab_;
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

TEST_F(PartitionTest, HealedNodesHoldTheMostWorkAndTheAbandonedPaymentsReturn) {
  NodeProcess& a = *nodes_[0];
  NodeProcess& b = *nodes_[1];
  NodeProcess& c = *nodes_[2];
  const std::optional<HDWallet> walletA = a.NodeWallet(), walletB = b.NodeWallet(), walletC = c.NodeWallet();
  ASSERT_TRUE(walletA && walletB && walletC);
  const std::string addrA = walletA->BlockchainAddress(), addrB = walletB->BlockchainAddress(),
                    addrC = walletC->BlockchainAddress();
  const std::string x = NewAddress(), y = NewAddress(), z = NewAddress(), w = NewAddress();

  // Whole: A and C earn a reward each; A pays X, the payment is relayed to
  // both others and B mines it.
  MineAndSpread(a, {&b, &c});
  MineAndSpread(c, {&a, &b});
  const std::string payX = Pay(a, *walletA, x, 5 * UNITS_PER_VARNAK);
  for (const NodeProcess* n : {&b, &c})
    EXPECT_TRUE(Eventually([&] { return PoolHashes(*n) == std::vector<std::string>{payX}; })) << n->LogText();
  const Tip common = MineAndSpread(b, {&a, &c});
  ASSERT_EQ(common.height, 3);
  ASSERT_TRUE(AllAt(common));

  ASSERT_TRUE(lab_->Cut(2).ok());

  // C alone: a payment to Y it cannot relay, a block with it that reaches
  // nobody, then a payment to Z that only this block's reward pays for.
  const std::string payY = Pay(c, *walletC, y, 7 * UNITS_PER_VARNAK);
  for (size_t i : {0, 1})
    EXPECT_TRUE(HasLogPrefix(c, "UYARI: işlem " + Quote(PeerOf(lab_->host(i))) + " adresine iletilemedi: ")) << c.LogText();
  const Tip lone = MineAndSpread(c, {});
  ASSERT_EQ(lone.height, 4);
  // The relay thread sends it after "/mine" answered, and finds A gone.
  EXPECT_TRUE(c.WaitForLogPrefix({"UYARI: yeni bloklar " + Quote(PeerOf(lab_->host(0))) + " adresine iletilemedi: "},
                                 std::chrono::seconds(30)))
      << c.LogText();
  const int64_t payZUnits = 80 * UNITS_PER_VARNAK;
  const std::string payZ = Pay(c, *walletC, z, payZUnits);
  EXPECT_EQ(PoolHashes(c), std::vector<std::string>{payZ});

  // A and B: B pays W, A mines it, B mines one more: two blocks against one.
  const std::string payW = Pay(b, *walletB, w, 3 * UNITS_PER_VARNAK);
  EXPECT_TRUE(Eventually([&] { return PoolHashes(a) == std::vector<std::string>{payW}; })) << a.LogText();
  MineAndSpread(a, {&b});
  const Tip winnerTip = MineAndSpread(b, {&a});
  ASSERT_EQ(winnerTip.height, 5);
  EXPECT_EQ(LatestBlock(c), lone);

  const std::string winnerJson = a.Get("/chain").body;
  const ChainList winner = ChainOf(winnerJson);
  const ChainList loser = ChainOf(c.Get("/chain").body);
  ASSERT_EQ(winner.size(), 6u);
  ASSERT_EQ(loser.size(), 5u);
  ASSERT_GT(chainWork(winner), chainWork(loser));
  // The branches share the genesis block and three mined blocks.
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(winner[i]->HashStr(), loser[i]->HashStr()) << "block " << i;
  ASSERT_NE(winner[4]->HashStr(), loser[4]->HashStr());

  // Heal, and leave the rest to the nodes' own periodic conflict resolution.
  ASSERT_TRUE(lab_->Heal(2).ok());
  const auto healed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return AllAt(winnerTip); }, 2 * kResolutionPeriod)) << c.LogText();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed);
  std::cout << "all three nodes held the winning chain " << took.count() << " ms after the link came back\n";

  for (const NodeProcess* n : {&a, &b, &c}) EXPECT_EQ(n->Get("/chain").body, winnerJson) << n->LogText();
  ChainList saved;
  ASSERT_TRUE(DecodeChainJSON(ReadFileText(c.ChainFilePath()), &saved).ok());
  EXPECT_EQ(saved.back()->HashStr(), winnerTip.hash);

  // C's lone block is gone with its reward; the payment to Y is back in C's
  // pool; the payment to Z has nothing left to pay it and is dropped.
  EXPECT_EQ(c.CountLogLines("Reorg: terk edilen fork'tan 1 işlem havuza geri alındı"), 1u) << c.LogText();
  EXPECT_EQ(c.CountLogLines("Havuzdan elendi (yetersiz bakiye): " + addrC + " -> " + z + " (" +
                            FormatVARNAK(payZUnits) + " VARNAK)"),
            1u)
      << c.LogText();
  EXPECT_EQ(PoolHashes(c), std::vector<std::string>{payY});
  EXPECT_TRUE(PoolHashes(a).empty());
  EXPECT_TRUE(PoolHashes(b).empty());

  const std::map<std::string, int64_t> expected = {
      {addrA, 2 * INITIAL_BLOCK_REWARD - 5 * UNITS_PER_VARNAK},
      {addrB, 2 * INITIAL_BLOCK_REWARD - 3 * UNITS_PER_VARNAK},
      {addrC, INITIAL_BLOCK_REWARD},
      {x, 5 * UNITS_PER_VARNAK},
      {w, 3 * UNITS_PER_VARNAK},
      {y, 0},
      {z, 0},
  };
  for (const NodeProcess* n : {&a, &b, &c}) {
    int64_t total = 0;
    for (const auto& [address, units] : expected) {
      const int64_t got = BalanceUnits(*n, address);
      EXPECT_EQ(got, units) << address;
      total += got;
    }
    EXPECT_EQ(total, winnerTip.height * INITIAL_BLOCK_REWARD);
  }

  // The returned payment is still good: C mines it into the common chain.
  const Tip after = MineAndSpread(c, {&a, &b});
  ASSERT_EQ(after.height, 6);
  for (const NodeProcess* n : {&a, &b, &c}) {
    EXPECT_EQ(BalanceUnits(*n, y), 7 * UNITS_PER_VARNAK);
    EXPECT_EQ(BalanceUnits(*n, addrC), 2 * INITIAL_BLOCK_REWARD - 7 * UNITS_PER_VARNAK);
    EXPECT_TRUE(PoolHashes(*n).empty());
  }
  const ChainList last = ChainOf(a.Get("/chain").body);
  ASSERT_EQ(last.size(), 7u);
  std::vector<std::string> mined;
  for (const auto& t : last.back()->Transactions()) mined.push_back(t->HashStr());
  EXPECT_NE(std::find(mined.begin(), mined.end(), payY), mined.end());
  EXPECT_EQ(std::find(mined.begin(), mined.end(), payZ), mined.end());
}

}  // namespace
}  // namespace varnak::e2e
