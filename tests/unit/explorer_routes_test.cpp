// The explorer's node routes over a real ledger: an address's history with
// its pending and confirmed transactions and their confirmations, paging by
// cursor (also across a reorganisation), blocks by height and hash,
// transactions by hash, and the 400 and 404 answers.
#include "node/explorer_routes.h"

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "ledger_fixture.h"
#include "node/node_api.h"

namespace varnak {
namespace {

using testing::Account;

// Keeps the raw body beside the parsed one, for tests that compare an answer byte by byte.
struct Answer {
  int status = 0;
  JsonValue json;
  std::string body;
};

// Sends the target through the real request parser, then calls the handler directly, without a
// socket. Error answers must be JSON too, as the checks here run for every status. They are
// EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a value.
Answer Get(const HttpHandler& api, const std::string& target) {
  HttpRequest req;
  EXPECT_TRUE(ParseRequestHead("GET " + target + " HTTP/1.1\r\nHost: node\r\n\r\n", &req)) << target;
  const HttpResponse res = api(req);
  Answer a{res.status, {}, res.body};
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << target;
  EXPECT_TRUE(ParseJson(res.body, &a.json, true).ok()) << target << ": " << res.body;
  return a;
}

// A missing key fails the test but yields an empty value instead of a null dereference. The result
// otherwise points into `v`: reading it from a temporary Answer works within one expression, but a
// reference kept for later statements needs a named Answer.
const JsonValue& Field(const JsonValue& v, std::string_view key) {
  static const JsonValue kMissing;
  const JsonValue* f = v.Find(key);
  EXPECT_NE(f, nullptr) << key;
  return f ? *f : kMissing;
}

// The "<height>.<index>" of every entry of a history page's list.
std::vector<std::string> Cursors(const JsonValue& page, std::string_view list = "transactions") {
  std::vector<std::string> out;
  for (const auto& t : Field(page, list).items) out.push_back(Field(t, "cursor").text);
  return out;
}

// Every place of `address` in the ledger's chain, newest first, as cursors.
std::vector<std::string> WalkCursors(Blockchain& bc, const std::string& address) {
  const ChainList chain = bc.GetBlocks();
  std::vector<std::string> out;
  // The test before the decrement lets an unsigned index run from size - 1 down to 0 and skips an
  // empty chain. The list index serves as the block height, with genesis at 0.
  for (size_t h = chain.size(); h-- > 0;) {
    const auto& txs = chain[h]->Transactions();
    for (size_t i = txs.size(); i-- > 0;) {
      // One entry per transaction, even when the address is both sender and recipient.
      if (txs[i]->Sender() == address || txs[i]->Recipient() == address)
        out.push_back(std::to_string(h) + "." + std::to_string(i));
    }
  }
  return out;
}

// Follows "next" from `first` (a page) to the end; bounded.
std::vector<std::string> Remaining(const HttpHandler& api, const std::string& address, Answer page, int limit) {
  std::vector<std::string> all;
  // If "next" never became null, the loop would end after 1000 pages and the caller's comparison
  // would fail, rather than the test hanging.
  for (int i = 0; i < 1000; ++i) {
    const auto got = Cursors(page.json);
    all.insert(all.end(), got.begin(), got.end());
    const JsonValue& next = Field(page.json, "next");
    if (next.is_null()) break;
    // `next` points into `page`. The target is built from its text before the assignment replaces
    // `page`, and `next` must not be read after that.
    page = Get(api, "/address/" + address + "/transactions?limit=" + std::to_string(limit) + "&before=" + next.text);
    EXPECT_EQ(page.status, 200);
  }
  return all;
}

// Members are initialised in declaration order, and the order matters: the ledger needs Alice's
// address, and the handler needs the ledger. gtest builds a new fixture for each test, so no chain
// or pending payment carries over.
class ExplorerRoutesTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();
  std::shared_ptr<Blockchain> bc = testing::NewLedger(alice.address);
  HttpHandler api = NewNodeApiHandler({bc, nullptr, alice.address, ""});

  std::string History(const Account& a) { return "/address/" + a.address + "/transactions"; }
};

TEST_F(ExplorerRoutesTest, APaymentIsPendingInBothHistoriesThenConfirmed) {
  // Alice receives the block rewards, and without this first one she would have nothing to pay
  // with.
  testing::MineBlocks(*bc, 1);
  const TxArgs pay = testing::Signed(alice, bob.address, 12345, 7);
  ASSERT_TRUE(bc->AddTypedTransaction(pay));
  const std::string hash = HashText(pay.Record()->Hash());

  struct Side {
    const Account* who;
    const char* direction;
  };
  for (const Side& side : {Side{&alice, "out"}, Side{&bob, "in"}}) {
    const Answer page = Get(api, History(*side.who));
    ASSERT_EQ(page.status, 200);
    const auto& pending = Field(page.json, "pending").items;
    // Stops the test here if the list is empty, since the lines below index its first entry.
    ASSERT_EQ(pending.size(), 1u) << page.body;
    EXPECT_EQ(Field(pending[0], "hash").text, hash);
    EXPECT_EQ(Field(pending[0], "status").text, "pending");
    EXPECT_EQ(Field(pending[0], "confirmations").integer, 0);
    EXPECT_EQ(Field(pending[0], "direction").text, side.direction);
    EXPECT_EQ(Field(pending[0], "value").integer, 12345);
    EXPECT_EQ(Field(pending[0], "fee").integer, 7);
  }
  EXPECT_EQ(Field(Get(api, "/tx/" + hash).json, "status").text, "pending");

  testing::MineBlocks(*bc, 1);
  const int64_t height = bc->TipHeight();
  // Confirmations are tip - height + 1. The payment is in block 2, so the first pass sees 1 with
  // the tip at 2; the block mined at the end of the pass moves the tip to 3, and the second pass
  // sees 2.
  for (int extra = 0; extra < 2; ++extra) {
    const Answer page = Get(api, History(bob));
    EXPECT_TRUE(Field(page.json, "pending").items.empty()) << page.body;
    const auto& confirmed = Field(page.json, "transactions").items;
    ASSERT_EQ(confirmed.size(), 1u) << page.body;
    EXPECT_EQ(Field(confirmed[0], "hash").text, hash);
    EXPECT_EQ(Field(confirmed[0], "status").text, "confirmed");
    EXPECT_EQ(Field(confirmed[0], "block_height").integer, height);
    EXPECT_EQ(Field(confirmed[0], "block_hash").text, bc->GetBlocks()[height]->HashStr());
    EXPECT_EQ(Field(confirmed[0], "confirmations").integer, 1 + extra);

    const Answer tx = Get(api, "/tx/" + hash);
    EXPECT_EQ(tx.status, 200);
    EXPECT_EQ(Field(tx.json, "block_height").integer, height);
    EXPECT_EQ(Field(tx.json, "confirmations").integer, 1 + extra);
    testing::MineBlocks(*bc, 1);
  }
  // Alice's own view: the payment out, and her rewards in.
  const Answer mine = Get(api, History(alice));
  EXPECT_EQ(Cursors(mine.json), WalkCursors(*bc, alice.address));
}

TEST_F(ExplorerRoutesTest, PagesFollowTheCursorAcrossAReorganisation) {
  testing::MineBlocks(*bc, 6);
  // A rival that shares the first five blocks, then mines a longer branch.
  auto rival = testing::NewLedger(bob.address);
  {
    ChainList prefix = bc->GetBlocks();
    // Keeps heights 0 to 5, which is genesis and five blocks. The rival then mines 6, 7 and 8 for
    // Bob, so its chain outgrows the tip at 6.
    prefix.resize(6);
    ASSERT_TRUE(rival->ConsiderChain(prefix));
  }
  testing::MineBlocks(*rival, 3);

  const Answer first = Get(api, History(alice) + "?limit=2");
  ASSERT_EQ(first.status, 200);
  const auto firstCursors = Cursors(first.json);
  ASSERT_EQ(firstCursors.size(), 2u);
  const auto before = WalkCursors(*bc, alice.address);
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(firstCursors, std::vector<std::string>(before.begin(), before.begin() + 2));
  ASSERT_FALSE(Field(first.json, "next").is_null());

  // The switch happens between two pages of one reading. The cursor from the first page lies in
  // block 5, which both chains share, so it still marks the same place.
  ASSERT_TRUE(bc->ConsiderChain(rival->GetBlocks())) << "the rival's chain replaces block 6";
  const auto rest = Remaining(api, alice.address, Get(api, History(alice) + "?limit=2&before=" +
                                                              Field(first.json, "next").text), 2);
  // What follows the cursor is the new chain's history below it: rewards of
  // blocks 1-4 (block 5's was on the first page), nothing twice.
  std::vector<std::string> expected;
  for (const auto& c : WalkCursors(*bc, alice.address)) {
    // std::stoi stops at the point, so "4.0" reads as 4 and only heights are compared. That
    // suffices because Alice has one entry per block here; with several in the cursor's block, the
    // index would count too.
    if (std::stoi(c) < std::stoi(firstCursors.back())) expected.push_back(c);
  }
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(rest.size(), 4u);
  // From the start, the replaced block's reward is gone.
  EXPECT_EQ(Remaining(api, alice.address, Get(api, History(alice) + "?limit=3"), 3), WalkCursors(*bc, alice.address));
  // Blocks 1 to 5 still pay Alice, while the new block 6 pays Bob.
  EXPECT_EQ(WalkCursors(*bc, alice.address).size(), 5u);
}

TEST_F(ExplorerRoutesTest, BlocksByHeightAndHash) {
  testing::MineBlocks(*bc, 2);
  const ChainList chain = bc->GetBlocks();
  for (size_t h = 0; h < chain.size(); ++h) {
    for (const std::string& which : {std::to_string(h), chain[h]->HashStr()}) {
      const Answer b = Get(api, "/block/" + which);
      ASSERT_EQ(b.status, 200) << which;
      EXPECT_EQ(Field(b.json, "height").integer, static_cast<int64_t>(h));
      EXPECT_EQ(Field(b.json, "hash").text, chain[h]->HashStr());
      // The tip counts as its own first confirmation: with three blocks, genesis has 3 and the tip
      // has 1.
      EXPECT_EQ(Field(b.json, "confirmations").integer, static_cast<int64_t>(chain.size() - h));
      EXPECT_EQ(Field(b.json, "transactions").items.size(), chain[h]->Transactions().size());
    }
  }
  // "/block/latest" keeps its own answer.
  EXPECT_EQ(Get(api, "/block/latest").body,
            "{\"height\":2,\"hash\":\"" + chain.back()->HashStr() + "\"}\n");
}

// A valid address that the chain has never seen is not an error: it gets 200 with empty lists, not
// 404.
TEST_F(ExplorerRoutesTest, AnAddressWithoutHistoryHasAnEmptyPage) {
  const Answer page = Get(api, History(bob));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Field(page.json, "transactions").items.empty());
  EXPECT_TRUE(Field(page.json, "pending").items.empty());
  EXPECT_TRUE(Field(page.json, "next").is_null());
}

TEST_F(ExplorerRoutesTest, MalformedInputsGet400AndUnknownOnes404) {
  testing::MineBlocks(*bc, 1);
  // 64 hex digits, so it passes the format check and fails only at the lookup, which is what
  // separates 404 from 400.
  const std::string unknown(64, 'a');
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // The tip is at 1, so height 2 is the first one not found. A string of 64 characters is judged
  // as a hash, hence the different message for the 'g' row than for "abc". A cursor whose height
  // is too large is refused, unlike a limit that is too large.
  const Case cases[] = {
      {"/address/not-an-address/transactions", 400, "invalid address"},
      {"/address/" + alice.address + "x/transactions", 400, "invalid address"},
      {History(alice) + "?limit=0", 400, "invalid limit"},
      {History(alice) + "?limit=-1", 400, "invalid limit"},
      {History(alice) + "?limit=ten", 400, "invalid limit"},
      {History(alice) + "?before=12", 400, "invalid cursor"},
      {History(alice) + "?before=1.x", 400, "invalid cursor"},
      {History(alice) + "?before=99999999999.0", 400, "invalid cursor"},
      {"/land/zz/transactions", 400, "invalid h3 cell"},
      {"/block/abc", 400, "invalid block height or hash"},
      {"/block/-1", 400, "invalid block height or hash"},
      {"/block/" + std::string(64, 'g'), 400, "invalid block hash"},
      {"/block/2", 404, "block not found"},
      {"/block/" + unknown, 404, "block not found"},
      {"/tx/1234", 400, "invalid transaction hash"},
      {"/tx/" + std::string(63, 'a') + "z", 400, "invalid transaction hash"},
      {"/tx/" + unknown, 404, "transaction not found"},
  };
  for (const Case& c : cases) {
    const Answer a = Get(api, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, JsonStatus(c.message)) << c.target;
  }
  // A limit above the bound is cut to it, not refused.
  EXPECT_EQ(Get(api, History(alice) + "?limit=100000").status, 200);
}

}  // namespace
}  // namespace varnak
