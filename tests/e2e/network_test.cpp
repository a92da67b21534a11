// Nodes talking to each other over loopback: two nodes started as each
// other's peer converge on every mined block and relay payments; a node takes
// a better chain pushed to "/submit" and pulls one with "/consensus"; chains
// that are not better or not valid are left alone.
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/blockchain.h"
#include "ledger/economy.h"

namespace varnak::e2e {
namespace {

constexpr int64_t kVarnak = 100'000'000;

bool IsJsonTyped(const HttpClientResponse& r) { return r.headers.Get("Content-Type") == "application/json"; }

using NetworkTest = NodeTest;

TEST_F(NetworkTest, TwoPeeredNodesConvergeAndRelay) {
  const uint16_t portA = FreePort();
  uint16_t portB = FreePort();
  while (portB == portA) portB = FreePort();
  NodeOptions a = Options({"-peer", "127.0.0.1:" + std::to_string(portB)});
  a.apiPort = portA;
  NodeOptions b = Options({"-peer", "127.0.0.1:" + std::to_string(portA)});
  b.apiPort = portB;
  auto nodeA = StartNode(a);
  ASSERT_TRUE(nodeA);
  auto nodeB = StartNode(b);
  ASSERT_TRUE(nodeB);
  ASSERT_TRUE(FirstResolutionDone(*nodeA));
  ASSERT_TRUE(FirstResolutionDone(*nodeB));
  EXPECT_EQ(nodeA->Get("/peers").body, "[\"127.0.0.1:" + std::to_string(portB) + "\"]\n");

  // A mines: B takes A's chain.
  MineOne(*nodeA);
  const Tip afterA = LatestBlock(*nodeA);
  ASSERT_EQ(afterA.height, 1);
  EXPECT_TRUE(Eventually([&] { return LatestBlock(*nodeB) == afterA; })) << nodeB->LogText();

  // B mines on top: A takes B's chain.
  MineOne(*nodeB);
  const Tip afterB = LatestBlock(*nodeB);
  ASSERT_EQ(afterB.height, 2);
  EXPECT_TRUE(Eventually([&] { return LatestBlock(*nodeA) == afterB; })) << nodeA->LogText();

  // A payment posted to A from A's reward reaches B's pool, and once B mines
  // it both nodes show the same balances.
  std::optional<HDWallet> walletA = nodeA->NodeWallet();
  ASSERT_TRUE(walletA.has_value());
  const std::string recipient = NewAddress();
  HttpClientResponse posted =
      nodeA->Post("/transactions", SignedRequest(*walletA, recipient, 7 * kVarnak).MarshalJSON());
  ASSERT_EQ(posted.code, 201) << nodeA->LogText();
  EXPECT_TRUE(Eventually([&] { return IntMember(ParseBody(nodeB->Get("/transactions").body), "length") == 1; }))
      << nodeB->LogText();
  MineOne(*nodeB);
  const Tip third = LatestBlock(*nodeB);
  EXPECT_TRUE(Eventually([&] { return LatestBlock(*nodeA) == third; })) << nodeA->LogText();
  for (const NodeProcess* n : {nodeA.get(), nodeB.get()}) {
    EXPECT_EQ(BalanceUnits(*n, recipient), 7 * kVarnak);
    EXPECT_EQ(BalanceUnits(*n, walletA->BlockchainAddress()), INITIAL_BLOCK_REWARD - 7 * kVarnak);
    EXPECT_EQ(IntMember(ParseBody(n->Get("/transactions").body), "length"), 0);
  }
}

TEST_F(NetworkTest, SubmitAdoptsABetterChainAndOnlyThat) {
  auto a = StartNode(Options());
  ASSERT_TRUE(a);
  auto b = StartNode(Options());
  ASSERT_TRUE(b);
  MineOne(*a);
  MineOne(*b);
  MineOne(*b);
  const Tip tipA = LatestBlock(*a);
  const std::string chainB = b->Get("/chain").body;
  const Tip tipB = LatestBlock(*b);

  // B's chain with its last reward raised: it decodes but is not valid.
  std::string forged = chainB;
  const std::string reward = "\"value\":" + std::to_string(INITIAL_BLOCK_REWARD);
  const size_t last = forged.rfind(reward);
  ASSERT_NE(last, std::string::npos);
  forged.replace(last, reward.size(), "\"value\":" + std::to_string(INITIAL_BLOCK_REWARD + 1));
  // B's chain cut after its first mined block: no more work than A's.
  ChainList blocks;
  ASSERT_TRUE(DecodeChainJSON(chainB, &blocks).ok());
  const std::string shorter = EncodeChainJSON(ChainList(blocks.begin(), blocks.begin() + 1));

  for (const auto& [name, body] : std::vector<std::pair<const char*, std::string>>{
           {"Forged", forged}, {"OnlyGenesis", shorter}}) {
    SCOPED_TRACE(name);
    HttpClientResponse r = a->Post("/submit", body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, R"({"message":"not adopted"})");
    EXPECT_EQ(LatestBlock(*a), tipA);
  }

  HttpClientResponse adopted = a->Post("/submit", chainB);
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(adopted.code, 200);
  EXPECT_EQ(adopted.body, R"({"message":"success"})");
  EXPECT_TRUE(IsJsonTyped(adopted));
  EXPECT_EQ(LatestBlock(*a), tipB);
  EXPECT_EQ(a->Get("/chain").body, chainB);
  EXPECT_EQ(BalanceUnits(*a, b->BannerAddress()), 2 * INITIAL_BLOCK_REWARD);
  EXPECT_EQ(BalanceUnits(*a, a->BannerAddress()), 0);
  // The adopted chain was saved.
  ChainList saved;
  ASSERT_TRUE(DecodeChainJSON(ReadFileText(a->ChainFilePath()), &saved).ok());
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved.back()->HashStr(), tipB.hash);

  // The same chain again is no longer better.
  EXPECT_EQ(a->Post("/submit", chainB).body, R"({"message":"not adopted"})");
}

TEST_F(NetworkTest, ConsensusPullsTheBetterChainOfAPeer) {
  auto b = StartNode(Options());
  ASSERT_TRUE(b);
  auto a = StartNode(Options({"-peer", b->PeerAddress()}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(FirstResolutionDone(*a));
  // B does not know A, so nothing is pushed: A learns of B's blocks only by asking.
  MineOne(*b);
  MineOne(*b);
  const Tip tipB = LatestBlock(*b);
  EXPECT_NE(LatestBlock(*a), tipB);

  HttpClientResponse r = a->Put("/consensus", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"message":"success"})");
  EXPECT_TRUE(IsJsonTyped(r));
  EXPECT_EQ(LatestBlock(*a), tipB);

  // Nothing better left to take.
  HttpClientResponse again = a->Put("/consensus", "");
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(again.body, R"({"message":"fail"})");
}

}  // namespace
}  // namespace varnak::e2e

namespace varnak::e2e {
namespace {

// Three nodes in a line: C knows only B, B knows only A. C's discovery pass
// asks B for its peers and so learns A without probing it. A payment posted to
// C is relayed to both; a block mined by C is pushed to both; all tips agree.
TEST_F(NetworkTest, ThreeNodesLearnByPeerExchangeAndAgree) {
  auto nodeA = StartNode(Options());
  ASSERT_TRUE(nodeA);
  const std::string addrA = "127.0.0.1:" + std::to_string(nodeA->apiPort());
  auto nodeB = StartNode(Options({"-peer", addrA}));
  ASSERT_TRUE(nodeB);
  const std::string addrB = "127.0.0.1:" + std::to_string(nodeB->apiPort());
  auto nodeC = StartNode(Options({"-peer", addrB}));
  ASSERT_TRUE(nodeC);
  ASSERT_TRUE(StartUpResolutionEnded(*nodeC)) << nodeC->LogText();

  const std::string peersOfC = nodeC->Get("/peers").body;
  EXPECT_NE(peersOfC.find("\"" + addrA + "\""), std::string::npos) << peersOfC;
  EXPECT_NE(peersOfC.find("\"" + addrB + "\""), std::string::npos) << peersOfC;

  // C mines first, so it has coins to pay with; the push reaches A and B.
  MineOne(*nodeC);
  const Tip first = LatestBlock(*nodeC);
  ASSERT_EQ(first.height, 1);
  for (const NodeProcess* n : {nodeA.get(), nodeB.get()})
    EXPECT_TRUE(Eventually([&] { return LatestBlock(*n) == first; })) << n->LogText();

  std::optional<HDWallet> walletC = nodeC->NodeWallet();
  ASSERT_TRUE(walletC.has_value());
  const std::string recipient = NewAddress();
  HttpClientResponse posted =
      nodeC->Post("/transactions", SignedRequest(*walletC, recipient, 3 * kVarnak).MarshalJSON());
  ASSERT_EQ(posted.code, 201) << nodeC->LogText();
  for (const NodeProcess* n : {nodeA.get(), nodeB.get()})
    EXPECT_TRUE(Eventually([&] { return IntMember(ParseBody(n->Get("/transactions").body), "length") == 1; }))
        << n->LogText();

  MineOne(*nodeC);
  const Tip second = LatestBlock(*nodeC);
  ASSERT_EQ(second.height, 2);
  for (const NodeProcess* n : {nodeA.get(), nodeB.get()}) {
    EXPECT_TRUE(Eventually([&] { return LatestBlock(*n) == second; })) << n->LogText();
    EXPECT_EQ(BalanceUnits(*n, recipient), 3 * kVarnak);
    EXPECT_EQ(IntMember(ParseBody(n->Get("/transactions").body), "length"), 0);
  }
}

}  // namespace
}  // namespace varnak::e2e
