// The explorer's routes over real connections: a payment pending then
// confirmed in its address's history and by its hash, blocks by height and
// hash, paging that goes on across a reorganisation, and the 400 and 404
// answers, each {"message":...}.
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/blockchain.h"

namespace varnak::e2e {
namespace {

using ExplorerTest = NodeTest;

JsonValue GetJson(const NodeProcess& node, const std::string& target, int status = 200) {
  HttpClientResponse r = node.Get(target);
  EXPECT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, status) << target << ": " << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << target;
  return ParseBody(r.body);
}

const JsonValue& Member(const JsonValue& v, std::string_view key) {
  static const JsonValue kMissing;
  const JsonValue* m = v.Find(key);
  EXPECT_NE(m, nullptr) << key;
  return m ? *m : kMissing;
}

// Block heights of a history page's confirmed entries, in order.
std::vector<int64_t> Heights(const JsonValue& page) {
  std::vector<int64_t> out;
  for (const auto& t : Member(page, "transactions").items) out.push_back(IntMember(t, "block_height"));
  return out;
}

TEST_F(ExplorerTest, APaymentFromPoolToBlockAndTheAnswersForBadOrUnknownNames) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  MineOne(*node);
  auto wallet = node->NodeWallet();
  ASSERT_TRUE(wallet);
  const std::string payee = NewAddress();
  const TransactionRequest pay = SignedRequest(*wallet, payee, 2'500'000, 1000);
  ASSERT_EQ(node->Post("/transactions", pay.MarshalJSON()).code, 201);
  const std::string hash = RequestHash(pay);

  JsonValue page = GetJson(*node, "/address/" + payee + "/transactions");
  ASSERT_EQ(Member(page, "pending").items.size(), 1u);
  EXPECT_EQ(StringMember(Member(page, "pending").items[0], "hash"), hash);
  EXPECT_EQ(StringMember(Member(page, "pending").items[0], "direction"), "in");
  EXPECT_TRUE(Member(page, "transactions").items.empty());
  EXPECT_EQ(StringMember(GetJson(*node, "/tx/" + hash), "status"), "pending");

  MineOne(*node);
  const Tip tip = LatestBlock(*node);
  page = GetJson(*node, "/address/" + payee + "/transactions");
  EXPECT_TRUE(Member(page, "pending").items.empty());
  ASSERT_EQ(Heights(page), std::vector<int64_t>{tip.height});
  const JsonValue& entry = Member(page, "transactions").items[0];
  EXPECT_EQ(StringMember(entry, "block_hash"), tip.hash);
  EXPECT_EQ(IntMember(entry, "confirmations"), 1);
  EXPECT_EQ(IntMember(entry, "value"), 2'500'000);
  EXPECT_EQ(IntMember(entry, "fee"), 1000);
  const JsonValue tx = GetJson(*node, "/tx/" + hash);
  EXPECT_EQ(StringMember(tx, "status"), "confirmed");
  EXPECT_EQ(IntMember(tx, "block_height"), tip.height);
  for (const std::string& which : {std::to_string(tip.height), tip.hash}) {
    const JsonValue block = GetJson(*node, "/block/" + which);
    EXPECT_EQ(StringMember(block, "hash"), tip.hash);
    EXPECT_EQ(IntMember(block, "height"), tip.height);
  }

  // An address that never took part: an empty page.
  page = GetJson(*node, "/address/" + NewAddress() + "/transactions");
  EXPECT_TRUE(Member(page, "transactions").items.empty());
  EXPECT_TRUE(Member(page, "pending").items.empty());
  EXPECT_TRUE(Member(page, "next").is_null());

  const std::string unknown(64, 'b');
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/address/1NotAnAddress/transactions", 400},
      {"/address/" + payee + "/transactions?before=x", 400},
      {"/block/" + std::string(64, 'x'), 400},
      {"/tx/abc", 400},
      {"/block/" + unknown, 404},
      {"/block/99", 404},
      {"/tx/" + unknown, 404},
  };
  for (const Case& c : cases) {
    const JsonValue v = GetJson(*node, c.target, c.status);
    EXPECT_FALSE(StringMember(v, "message").empty()) << c.target;
    EXPECT_EQ(MemberKeys(v), std::vector<std::string>{"message"}) << c.target;
  }
}

TEST_F(ExplorerTest, PagingGoesOnAcrossAReorganisation) {
  auto a = StartNode(Options());
  auto b = StartNode(Options());
  ASSERT_TRUE(a && b);
  const std::string miner = a->BannerAddress();
  ASSERT_FALSE(miner.empty());
  for (int i = 0; i < 3; ++i) MineOne(*a);
  // b takes a's three blocks, then each mines on its own: a one block, b two.
  ASSERT_EQ(b->Post("/submit", a->Get("/chain").body).body, R"({"message":"success"})");
  MineOne(*a);
  MineOne(*b);
  MineOne(*b);

  const std::string history = "/address/" + miner + "/transactions?limit=2";
  const JsonValue first = GetJson(*a, history);
  EXPECT_EQ(Heights(first), (std::vector<int64_t>{4, 3}));
  const std::string cursor = StringMember(first, "next");
  ASSERT_FALSE(cursor.empty());

  // a adopts b's longer chain, which replaces a's block 4.
  ASSERT_EQ(a->Post("/submit", b->Get("/chain").body).body, R"({"message":"success"})");
  const JsonValue second = GetJson(*a, history + "&before=" + cursor);
  EXPECT_EQ(Heights(second), (std::vector<int64_t>{2, 1}));
  EXPECT_TRUE(Member(second, "next").is_null());
  // From the start: the replaced block's reward is gone.
  EXPECT_EQ(Heights(GetJson(*a, "/address/" + miner + "/transactions")), (std::vector<int64_t>{3, 2, 1}));
}

}  // namespace
}  // namespace varnak::e2e
