// A node killed with SIGKILL at any moment while it appends blocks loses no
// block whose append it acknowledged ("/mine" answered success), and always
// starts again from a chain file that loads. A transaction it answered 201
// for is still in its pool after a SIGKILL or a clean restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "e2e/e2e_support.h"
#include "support/chain_builder.h"

namespace varnak::e2e {
namespace {

using CrashTest = NodeTest;

// Five old blocks at difficulty 1, so the node mines its first blocks with a
// handful of hashes and spends its time appending them.
ChainList QuickChain(const std::string& rewardAddress) {
  testing::ChainOptions options;
  options.rewardAddresses = {rewardAddress};
  options.blocks = 5;
  options.firstTimestamp = NowNanos() - 2 * 3600 * NANOS_PER_SECOND;
  return testing::BuildChain(options);
}

TEST_F(CrashTest, SigkillDuringAppendsNeverLosesAnAcknowledgedBlock) {
  constexpr int kKills = 50;
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  NodeOptions o = Options();
  o.dataDir = data.string();
  o.apiPort = FreePort();
  std::mt19937_64 rnd(20261215);
  int undone = 0;
  int appendsAcknowledged = 0;

  std::unique_ptr<NodeProcess> node;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    if (!node) {
      // Every ten kills the chain starts again from the quick chain, so the
      // difficulty, which rises with every ten fast blocks, stays low.
      ASSERT_TRUE(testing::WriteChainFile(data, o.apiPort, QuickChain("1CrashTestRewardAddressxxxxxxxxxx")));
      node = StartNode(o);
      ASSERT_TRUE(node);
    }
    const int64_t start = LatestBlock(*node).height;
    ASSERT_GE(start, 4);

    // Blocks are mined one request after another; each success is an
    // acknowledged append.
    std::atomic<int64_t> acknowledged{start};
    std::thread miner([&] {
      for (int i = 0; i < 500; ++i) {
        HttpClientResponse r = node->Request("POST", "/mine", {}, {}, std::chrono::seconds(10));
        if (!r.ok()) return;  // the node is gone
        if (r.code == 200 && r.body == R"({"message":"success"})") acknowledged.fetch_add(1);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rnd() % 250));
    const pid_t pid = node->pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    node->Kill();  // reaps it
    miner.join();
    const int64_t mustHold = acknowledged.load();
    appendsAcknowledged += static_cast<int>(mustHold - start);

    node = StartNode(o);
    ASSERT_TRUE(node);
    const int64_t tip = LatestBlock(*node).height;
    EXPECT_GE(tip, mustHold) << node->LogText();
    const std::string log = node->LogText();
    EXPECT_NE(log.find("Zincir diskten yüklendi: " + std::to_string(tip + 1) + " blok"), std::string::npos) << log;
    EXPECT_EQ(log.find("okunamadı"), std::string::npos) << log;
    EXPECT_EQ(log.find("kenara alındı"), std::string::npos) << log;
    if (log.find("yarım kalan ekleme geri alındı") != std::string::npos) ++undone;
    if (kill % 10 == 9) node.reset();
  }
  // How often a kill fell inside an append (the file was cut back at start).
  RecordProperty("torn_appends_undone", undone);
  RecordProperty("appends_acknowledged", appendsAcknowledged);
  std::printf("kills: %d, appends acknowledged: %d, torn appends undone at start: %d\n", kKills,
              appendsAcknowledged, undone);
  EXPECT_GT(appendsAcknowledged, kKills / 2);
}

std::vector<int64_t> PoolValues(const NodeProcess& node) {
  std::vector<int64_t> values;
  HttpClientResponse r = node.Get("/transactions");
  EXPECT_EQ(r.code, 200);
  const JsonValue pool = ParseBody(r.body);
  if (const JsonValue* txs = pool.Find("transactions"))
    for (const auto& t : txs->items) values.push_back(IntMember(t, "value"));
  return values;
}

TEST_F(CrashTest, AnAnsweredTransactionSurvivesSigkillAndCleanRestarts) {
  constexpr int64_t kVarnak = 100'000'000;
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  NodeOptions o = Options();
  o.dataDir = data.string();
  o.apiPort = FreePort();
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  const std::optional<HDWallet> wallet = node->NodeWallet();
  ASSERT_TRUE(wallet);
  MineOne(*node);

  const std::vector<int64_t> paid = {3 * kVarnak, 1 * kVarnak, 2 * kVarnak};
  for (int64_t value : paid) {
    HttpClientResponse r =
        node->Request("POST", "/transactions", SignedRequest(*wallet, NewAddress(), value, 100).MarshalJSON());
    ASSERT_EQ(r.code, 201) << r.body;
  }
  // Killed the moment the last answer came: no clean stop, no later save.
  ASSERT_EQ(::kill(node->pid(), SIGKILL), 0);
  node->Kill();
  node = StartNode(o);
  ASSERT_TRUE(node);
  EXPECT_EQ(PoolValues(*node), paid) << node->LogText();
  EXPECT_NE(node->LogText().find("Havuz günlüğünden 3 işlem geri yüklendi (0 zaten zincirde, 0 elendi)"),
            std::string::npos)
      << node->LogText();

  ASSERT_TRUE(node->Stop().has_value());
  node = StartNode(o);
  ASSERT_TRUE(node);
  EXPECT_EQ(PoolValues(*node), paid) << node->LogText();

  // Mined, they leave the pool for good.
  MineOne(*node);
  EXPECT_TRUE(PoolValues(*node).empty());
  ASSERT_TRUE(node->Stop().has_value());
  node = StartNode(o);
  ASSERT_TRUE(node);
  EXPECT_TRUE(PoolValues(*node).empty()) << node->LogText();
  EXPECT_EQ(LatestBlock(*node).height, 2);
}

}  // namespace
}  // namespace varnak::e2e
