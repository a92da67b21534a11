// The node API's tip-only read routes: "/block/latest", "/status" and
// "/amount" answer from the ledger's published tip (with its balances), which
// follows every append, every adopted chain and every pool change at once,
// and is read without the ledger lock.
#include "node/node_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "blockchain_test_access.h"
#include "core/json_reader.h"
#include "ledger_fixture.h"

namespace varnak {
namespace {

using testing::Account;

HttpResponse Get(const HttpHandler& api, const std::string& target) {
  HttpRequest req;
  EXPECT_TRUE(ParseRequestHead("GET " + target + " HTTP/1.1\r\nHost: node\r\n\r\n", &req)) << target;
  return api(req);
}

// The exact answer of "/block/latest" for the ledger's chain as it is now.
std::string LatestOf(Blockchain& bc) {
  const ChainList chain = bc.GetBlocks();
  return "{\"height\":" + std::to_string(chain.size() - 1) + ",\"hash\":\"" + chain.back()->HashStr() + "\"}\n";
}

int64_t StatusField(const HttpHandler& api, const std::string& key) {
  const HttpResponse res = Get(api, "/status");
  EXPECT_EQ(res.status, 200);
  int64_t value = -1;
  EXPECT_TRUE(DecodeJson(res.body, false, [&](JsonCursor& c) {
                return FieldReader("status").Int(key.c_str(), &value).Read(c);
              }).ok())
      << res.body;
  return value;
}

int64_t AmountOf(const HttpHandler& api, const std::string& address) {
  const HttpResponse res = Get(api, "/amount?blockchain_address=" + address);
  EXPECT_EQ(res.status, 200);
  int64_t units = -1;
  std::string text;
  EXPECT_TRUE(DecodeJson(res.body, false, [&](JsonCursor& c) {
                return FieldReader("amount").Int("amount_units", &units).String("amount", &text).Read(c);
              }).ok())
      << res.body;
  return units;
}

class TipRoutesTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();
  std::shared_ptr<Blockchain> bc = testing::NewLedger(alice.address);
  HttpHandler api = NewNodeApiHandler({bc, nullptr, alice.address, ""});
};

TEST_F(TipRoutesTest, LatestBlockIsTheGenesisBlockThenFollowsEachAppendedBlock) {
  HttpResponse res = Get(api, "/block/latest");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.body, LatestOf(*bc));
  EXPECT_EQ(res.body.rfind("{\"height\":0,", 0), 0u) << res.body;
  for (int i = 1; i <= 3; ++i) {
    const std::string before = res.body;
    testing::MineBlocks(*bc, 1);
    res = Get(api, "/block/latest");
    EXPECT_NE(res.body, before);
    EXPECT_EQ(res.body, LatestOf(*bc)) << "after block " << i;
  }
}

TEST_F(TipRoutesTest, LatestBlockFollowsAnAdoptedChain) {
  testing::MineBlocks(*bc, 1);
  auto longer = testing::NewLedger(bob.address);
  testing::MineBlocks(*longer, 3);
  const std::string before = Get(api, "/block/latest").body;
  ASSERT_TRUE(bc->ConsiderChain(longer->GetBlocks()));
  const std::string after = Get(api, "/block/latest").body;
  EXPECT_NE(after, before);
  EXPECT_EQ(after, LatestOf(*longer));
  EXPECT_EQ(StatusField(api, "blocks"), 4);
}

TEST_F(TipRoutesTest, StatusFollowsThePoolAndTheChain) {
  testing::MineBlocks(*bc, 2);
  EXPECT_EQ(StatusField(api, "height"), 2);
  EXPECT_EQ(StatusField(api, "pool_length"), 0);
  ASSERT_TRUE(bc->AddTypedTransaction(testing::Signed(alice, bob.address, 1000)));
  EXPECT_EQ(StatusField(api, "pool_length"), 1);
  EXPECT_EQ(StatusField(api, "last_block_timestamp"), bc->GetBlocks().back()->Timestamp());
  // The next block takes the pool in.
  testing::MineBlocks(*bc, 1);
  EXPECT_EQ(StatusField(api, "pool_length"), 0);
  EXPECT_EQ(StatusField(api, "blocks"), 4);
}

TEST_F(TipRoutesTest, TipRoutesAnswerWhileTheLedgerIsLocked) {
  const std::string expected = LatestOf(*bc);
  std::promise<void> done;
  std::future<void> answered = done.get_future();
  std::string body;
  int64_t blocks = -1;
  int64_t amount = -1;
  std::string pool;
  std::thread reader;
  // The lock is held until the routes answered, or a minute passed: a route
  // that waits for the lock then fails the test instead of hanging it. The
  // pool has a lock of its own: peers comparing pools never wait either.
  BlockchainTestAccess::WhileLocked(*bc, [&] {
    reader = std::thread([&] {
      body = Get(api, "/block/latest").body;
      blocks = StatusField(api, "blocks");
      amount = AmountOf(api, alice.address);
      pool = Get(api, "/transactions").body;
      done.set_value();
    });
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a tip route waited for the ledger lock";
  });
  reader.join();
  EXPECT_EQ(body, expected);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(amount, 0);
  EXPECT_EQ(pool, "{\"transactions\":null,\"length\":0}");
}

// /amount answers from the balances published with the tip: they follow each
// appended block, drop back with a replaced chain, and equal the walk over
// the whole chain every time.
TEST_F(TipRoutesTest, AmountFollowsAppendsAndAnAdoptedChain) {
  EXPECT_EQ(AmountOf(api, alice.address), 0);
  for (int i = 1; i <= 2; ++i) {
    testing::MineBlocks(*bc, 1);
    const ChainList chain = bc->GetBlocks();
    EXPECT_GT(AmountOf(api, alice.address), 0);
    EXPECT_EQ(AmountOf(api, alice.address), BalanceIndex::Walk(chain, alice.address)) << "after block " << i;
  }
  auto longer = testing::NewLedger(bob.address);
  testing::MineBlocks(*longer, 4);
  ASSERT_TRUE(bc->ConsiderChain(longer->GetBlocks()));
  const ChainList adopted = bc->GetBlocks();
  EXPECT_EQ(AmountOf(api, alice.address), 0) << "alice's rewards were on the replaced chain";
  EXPECT_EQ(AmountOf(api, bob.address), BalanceIndex::Walk(adopted, bob.address));
  EXPECT_GT(AmountOf(api, bob.address), 0);
}

}  // namespace
}  // namespace varnak
