// The node API's concurrency promises over real connections: a slow proof of
// work inside "/mine" does not hold up other requests, and hundreds of idle
// kept-alive connections do not keep a new client from being served.
#include <sys/resource.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/chain_builder.h"

namespace varnak::e2e {
namespace {

using ConcurrencyTest = NodeTest;

TEST_F(ConcurrencyTest, QueriesAreAnsweredWhileMineSearchesAtDifficultyFive) {
  // Ten blocks within ten seconds, the last at difficulty 5: the node keeps 5
  // for the next block, about a million hashes (seconds of work).
  TempDir dir;
  NodeOptions o = Options();
  o.dataDir = (dir.path() / "data").string();
  o.apiPort = FreePort();
  const std::string rewardAddress = NewAddress();
  ASSERT_TRUE(testing::WriteChainFile(o.dataDir, o.apiPort,
                                      testing::BuildChain(testing::SlowMiningOptions(rewardAddress, NowNanos()))));
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  const JsonValue before = ParseBody(node->Get("/mine/status").body);
  ASSERT_EQ(IntMember(before, "difficulty"), 5);

  // A proof may turn up early by luck; then the attempt proves nothing and a
  // new one starts (each at difficulty 5 again), a bounded number of times.
  bool answeredDuringSearch = false;
  for (int attempt = 0; attempt < 5 && !answeredDuringSearch; ++attempt) {
    const Tip tip = LatestBlock(*node);
    const int64_t attemptsBefore = IntMember(ParseBody(node->Get("/mine/status").body), "hash_attempts");
    auto mining = std::async(std::launch::async, [&node] {
      return node->Request("POST", "/mine", {}, {}, std::chrono::seconds(60));
    });
    // Status, tip and balance answer while the search runs; the tip has not
    // moved and the attempt counter has.
    bool searching = false;
    for (int poll = 0; poll < 200 && !searching; ++poll) {
      HttpClientResponse status = node->Get("/mine/status");
      ASSERT_TRUE(status.ok() && status.code == 200) << status.status.message();
      const JsonValue s = ParseBody(status.body);
      searching = IntMember(s, "hash_attempts") > attemptsBefore;
      if (mining.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      if (!searching) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    HttpClientResponse latest = node->Get("/block/latest");
    HttpClientResponse amount = node->Get("/amount?blockchain_address=" + rewardAddress);
    HttpClientResponse status = node->Get("/mine/status");
    const bool stillMining = mining.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    ASSERT_TRUE(latest.ok() && amount.ok() && status.ok());
    EXPECT_EQ(latest.code, 200);
    EXPECT_EQ(amount.code, 200);
    EXPECT_EQ(status.code, 200);
    // The block is appended a moment before "/mine" answers: only a tip that
    // has not moved by now proves the three answers all came during the search.
    const bool tipUnmoved = LatestBlock(*node) == tip;
    if (searching && stillMining && tipUnmoved) {
      answeredDuringSearch = true;
      const JsonValue seen = ParseBody(latest.body);
      EXPECT_EQ((Tip{IntMember(seen, "height"), StringMember(seen, "hash")}), tip);
      EXPECT_EQ(IntMember(ParseBody(status.body), "height"), tip.height);
      EXPECT_EQ(IntMember(ParseBody(amount.body), "amount_units"), 9 * INITIAL_BLOCK_REWARD);
    }
    HttpClientResponse mined = mining.get();
    ASSERT_TRUE(mined.ok()) << mined.status.message();
    EXPECT_EQ(mined.body, R"({"message":"success"})");
    EXPECT_EQ(LatestBlock(*node).height, tip.height + 1);
  }
  EXPECT_TRUE(answeredDuringSearch) << "every proof was found before the queries were answered";
}

TEST_F(ConcurrencyTest, FiveHundredIdleKeepAliveConnectionsDoNotBlockANewClient) {
  constexpr int kIdle = 500;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kIdle + 200 && files.rlim_max >= kIdle + 200) {
    files.rlim_cur = kIdle + 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kIdle + 200)) << "too few file descriptors for the test";
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  const std::string request = "GET /block/latest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<RawConnection>(node->apiPort(), 10);
    ASSERT_TRUE(c->connected()) << "connection " << i;
    ASSERT_TRUE(c->Send(request));
    auto answer = c->ReadAnswer();
    ASSERT_TRUE(answer.has_value()) << "connection " << i;
    ASSERT_EQ(answer->status, 200);
    idle.push_back(std::move(c));
  }
  // All 500 stay open and idle; a new client is served, including a request
  // whose handler works for a while.
  EXPECT_EQ(LatestBlock(*node).height, 0);
  MineOne(*node);
  HttpClientResponse status = node->Get("/mine/status");
  EXPECT_EQ(status.code, 200);
  EXPECT_EQ(IntMember(ParseBody(status.body), "height"), 1);
  // The idle connections were kept alive: each still answers a second request.
  for (int i : {0, kIdle / 2, kIdle - 1}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(idle[i]->Send(request));
    auto answer = idle[i]->ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("\"height\":1,"), std::string::npos) << answer->body;
  }
}

}  // namespace
}  // namespace varnak::e2e
