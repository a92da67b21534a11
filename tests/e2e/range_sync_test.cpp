// Real nodes synchronising by block ranges: a node joins a peer whose chain is
// larger than any whole-chain message may be; a reorganisation longer than one
// range; a stand-in peer whose range holds a block that breaks the rules; old
// (whole-chain) and new nodes together; a block relayed along a line of ten
// nodes well before any conflict-resolution pass; and a node that reaches
// itself under another address never keeps it as a peer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include "e2e/e2e_support.h"
#include "ledger/forks.h"
#include "node/block_protocol.h"
#include "support/chain_builder.h"
#include "unit/loopback_peer.h"

namespace varnak::e2e {
namespace {

// Every block of these chains lies below the economy fork.
constexpr int64_t kEconomyFork = 400000;

class RangeSyncE2ETest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    ResetForkHeightsForTest(gameForkHeight(), kEconomyFork);
  }
  void TearDown() override { ResetForkHeightsForTest(); }

  static NodeOptions Node(std::vector<std::string> args = {}) {
    return Options(std::move(args), {{"VARNAK_ECONOMY_FORK_HEIGHT", std::to_string(kEconomyFork)}});
  }
  // A node started on a chain file written beforehand.
  std::unique_ptr<NodeProcess> StartWithChain(const std::function<bool(const std::filesystem::path&)>& write,
                                              std::vector<std::string> args = {}) {
    NodeOptions o = Node(std::move(args));
    o.apiPort = FreePort();
    dirs_.push_back(std::make_unique<TempDir>());
    o.dataDir = (dirs_.back()->path() / "n").string();
    std::filesystem::create_directories(o.dataDir);
    if (!write(std::filesystem::path(o.dataDir) / ("blockchain_" + std::to_string(o.apiPort) + ".json"))) {
      ADD_FAILURE() << "the chain file was not written";
      return nullptr;
    }
    o.readyTimeout = std::chrono::seconds(60);
    return StartNode(o);
  }
  static testing::ChainOptions Plan(int64_t blocks) {
    testing::ChainOptions plan;
    plan.rewardAddresses = {NewAddress()};
    plan.blocks = blocks;
    plan.firstTimestamp = NowNanos() - (blocks + 10) * plan.spacingNs;
    return plan;
  }
  static bool SameTip(const NodeProcess& a, const NodeProcess& b) { return LatestBlock(a) == LatestBlock(b); }

  std::vector<std::unique_ptr<TempDir>> dirs_;
};

TEST_F(RangeSyncE2ETest, AFreshNodeJoinsAChainLargerThanAWholeChainMessage) {
  const testing::ChainOptions plan = Plan(190000);
  auto holder = StartWithChain([&](const std::filesystem::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return false;
    const Status st = testing::BuildChainFile(plan, out);
    return std::fclose(out) == 0 && st.ok();
  });
  ASSERT_TRUE(holder);
  ASSERT_GT(std::filesystem::file_size(holder->ChainFilePath()), LARGE_BODY_LIMIT);
  // The holder walks its loaded chain once at start (its replay set frozen
  // into sorted layers as the walk goes).
  EXPECT_TRUE(holder->WaitForLogPrefix({"Zincir doğrulandı: 190000 blok"}, std::chrono::seconds(120)))
      << holder->LogText();
  auto fresh = StartNode(Node({"-peer", holder->PeerAddress()}));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(Eventually([&] { return SameTip(*fresh, *holder); }, std::chrono::seconds(240)))
      << fresh->LogText();
  // The line follows the tip's publication (it waits for the save).
  EXPECT_TRUE(fresh->WaitForLogPrefix(
      {"Zincir \"" + holder->PeerAddress() + "\" kaynağından aralıklarla eşitlendi: 190000 blok"},
      std::chrono::seconds(30)))
      << fresh->LogText().substr(0, 4000);
  EXPECT_EQ(fresh->LogText().find("gzip body longer"), std::string::npos);
}

TEST_F(RangeSyncE2ETest, AReorganisationLongerThanOneRange) {
  // The peer holds 20,000 blocks (about two ranges past the fork); ours shares
  // its first 1,000 and then goes its own way with a few blocks of its own.
  const testing::ChainOptions plan = Plan(20000);
  const ChainList theirs = testing::BuildChain(plan);
  ASSERT_EQ(theirs.size(), 20000u);
  auto peer = StartWithChain([&](const std::filesystem::path& f) { return testing::WriteChainFile(f, theirs); });
  ASSERT_TRUE(peer);
  auto node = StartWithChain([&](const std::filesystem::path& f) {
    return testing::WriteChainFile(f, ChainList(theirs.begin(), theirs.begin() + 1000));
  });
  ASSERT_TRUE(node);
  ASSERT_TRUE(FirstResolutionDone(*node));
  MineOne(*node);
  MineOne(*node);
  ASSERT_EQ(LatestBlock(*node).height, 1001);
  ASSERT_EQ(node->Post("/peers", "{\"address\":\"" + peer->PeerAddress() + "\"}").code, 201);
  ASSERT_EQ(node->Put("/consensus", "").body, R"({"message":"success"})") << node->LogText();
  EXPECT_TRUE(SameTip(*node, *peer));
  EXPECT_EQ(LatestBlock(*node).hash, theirs.back()->HashStr());
}

// A stand-in peer claims a better chain and serves it with a block in the
// middle of a range that does not follow its predecessor.
TEST_F(RangeSyncE2ETest, APeerSendingABadBlockInARangeIsDroppedAndNothingAdopted) {
  const testing::ChainOptions plan = Plan(400);
  ChainList chain = testing::BuildChain(plan);
  auto bad = std::make_shared<Block>(*chain[200]);
  bad->previousHash[3] ^= 0x10;
  chain[200] = bad;
  testing::LoopbackPeer liar;
  ASSERT_TRUE(liar.listening());
  liar.On("/blocks/tip", [&](const HttpRequest&) {
    return testing::TextAnswer(200, EncodePeerTip(static_cast<int64_t>(chain.size()) - 1, chain.back()->HashStr(),
                                                  "1000000000000"));
  });
  liar.On("/blocks/locator", [](const HttpRequest&) { return testing::TextAnswer(200, EncodeMark(ChainMark{})); });
  liar.On("/blocks", [&](const HttpRequest& req) {
    const int64_t from = std::stoll(req.QueryValue("from"));
    const size_t end = std::min(chain.size(), static_cast<size_t>(from) + 300);
    std::string body = EncodeBlockPush(from, std::span<const BlockPtr>(chain).subspan(from, end - from));
    body.insert(body.size() - 1, ",\"tip\":" + std::to_string(chain.size() - 1));
    return testing::TextAnswer(200, body);
  });
  auto node = StartNode(Node({"-peer", liar.Address()}));
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->WaitForLogPrefix({"UYARI: \"" + liar.Address() + "\" geçersiz blok gönderdi"},
                                     std::chrono::seconds(30)))
      << node->LogText();
  EXPECT_EQ(LatestBlock(*node).height, 0) << "nothing of the peer's chain was adopted";
  EXPECT_EQ(node->LogText().find("Zincir değiştirildi"), std::string::npos);
}

// Old nodes (whole chains only) and new ones converge both ways.
TEST_F(RangeSyncE2ETest, OldAndNewNodesConvergeBothWays) {
  const testing::ChainOptions plan = Plan(300);
  const ChainList chain = testing::BuildChain(plan);
  auto newHolder = StartWithChain([&](const std::filesystem::path& f) { return testing::WriteChainFile(f, chain); });
  ASSERT_TRUE(newHolder);
  auto oldNode = StartNode(Node({"-whole-chain-sync", "-peer", newHolder->PeerAddress()}));
  ASSERT_TRUE(oldNode);
  ASSERT_TRUE(Eventually([&] { return SameTip(*oldNode, *newHolder); }, std::chrono::seconds(30)));
  EXPECT_EQ(oldNode->Get("/blocks/tip").code, 404) << "an old node does not serve ranges";
  // A new node whose only peer is the old one.
  auto newNode = StartNode(Node({"-peer", oldNode->PeerAddress()}));
  ASSERT_TRUE(newNode);
  ASSERT_TRUE(Eventually([&] { return SameTip(*newNode, *oldNode); }, std::chrono::seconds(30)));
  // A block mined by the old node reaches the new one by its whole-chain push
  // (the old node knows the new one once it is announced).
  ASSERT_EQ(oldNode->Post("/peers", "{\"address\":\"" + newNode->PeerAddress() + "\"}").code, 201);
  MineOne(*oldNode);
  EXPECT_TRUE(Eventually([&] { return SameTip(*newNode, *oldNode); }, std::chrono::seconds(20)));
  // And one mined by the new node reaches the old one.
  MineOne(*newNode);
  EXPECT_TRUE(Eventually([&] { return SameTip(*newNode, *oldNode); }, std::chrono::seconds(20)));
}

// Ten nodes in a line, each knowing the next; a block mined at one end reaches
// the other by relays, long before a conflict-resolution pass (45 s) runs.
TEST_F(RangeSyncE2ETest, ABlockTravelsALineOfTenNodes) {
  const testing::ChainOptions plan = Plan(200);
  const ChainList chain = testing::BuildChain(plan);
  std::vector<std::unique_ptr<NodeProcess>> line;
  std::string next;
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> args;
    if (!next.empty()) args = {"-peer", next};
    auto node = StartWithChain([&](const std::filesystem::path& f) { return testing::WriteChainFile(f, chain); },
                               args);
    ASSERT_TRUE(node);
    next = node->PeerAddress();
    line.push_back(std::move(node));
  }
  for (const auto& node : line) ASSERT_TRUE(StartUpResolutionEnded(*node));
  // line[9] knows line[8], which knows line[7], ...: mined at line[9], the
  // block travels to line[0].
  MineOne(*line[9]);
  const Tip mined = LatestBlock(*line[9]);
  ASSERT_EQ(mined.height, 200);
  EXPECT_TRUE(Eventually([&] { return LatestBlock(*line[0]) == mined; }, std::chrono::seconds(20)))
      << line[0]->LogText();
  // Peer exchange may have given some nodes a shortcut: every node gets the
  // block all the same.
  for (const auto& node : line) EXPECT_TRUE(Eventually([&] { return LatestBlock(*node) == mined; }));
}

// Inside the namespace 127.0.0.2 reaches the node's own listener.
TEST_F(RangeSyncE2ETest, ANodeNeverKeepsItselfAsAPeer) {
  NodeOptions o = Node();
  o.apiPort = FreePort();
  o.bind = "0.0.0.0";
  const std::string itself = "127.0.0.2:" + std::to_string(o.apiPort);
  o.extraArgs = {"-peer", itself};
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->WaitForLogPrefix({"Eş listesinden çıkarıldı: \"" + itself + "\""}, std::chrono::seconds(30)))
      << node->LogText();
  EXPECT_EQ(node->Get("/peers").body, "[]\n");
  HttpClientResponse r = node->Get("/status");
  EXPECT_FALSE(r.headers.Get(std::string(kInstanceHeader)).empty());
}

}  // namespace
}  // namespace varnak::e2e
