// The game routes of a node whose game fork is lowered to height 1 from the
// environment: the economy snapshot, land and item queries on an empty game
// state, and a land claim and an item mint carried through the pool into a
// block and out through the queries.
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "ledger/h3.h"

namespace varnak::e2e {
namespace {

constexpr char kCell[] = "8928308280fffff";       // a resolution-9 H3 cell
constexpr char kOtherCell[] = "8928308280bffff";  // its neighbour, never claimed

bool IsJsonTyped(const HttpClientResponse& r) { return r.headers.Get("Content-Type") == "application/json"; }

class GameTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(IsValidH3Cell(kCell, H3_CLAIM_RESOLUTION));
    ASSERT_TRUE(IsValidH3Cell(kOtherCell, H3_CLAIM_RESOLUTION));
    node_ = StartNode(Options({}, {{"VARNAK_GAME_FORK_HEIGHT", "1"}}));
    ASSERT_TRUE(node_);
  }

  // GET path: status 200, JSON-typed, the body's text.
  std::string Get200(const std::string& path) const {
    HttpClientResponse r = node_->Get(path);
    EXPECT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, 200) << path;
    EXPECT_TRUE(IsJsonTyped(r)) << path;
    return r.body;
  }

  JsonValue Economy() const {
    const std::string body = Get200("/game/economy");
    EXPECT_TRUE(body.ends_with("}\n")) << body;
    return ParseBody(body);
  }

  std::unique_ptr<NodeProcess> node_;
};

TEST_F(GameTest, EconomyAtGenesis) {
  EXPECT_EQ(node_->CountLogLines("UYARI: oyun fork yüksekliği 1 olarak ayarlandı — ana ağ değeri 20000; bu ayar "
                                 "YALNIZCA yerel test ağı içindir"),
            1u)
      << node_->LogText();
  const JsonValue e = Economy();
  EXPECT_EQ(MemberKeys(e), (std::vector<std::string>{"fork_height", "economy_fork_height", "height", "active",
                                                     "economy_active", "oracle_configured", "pool_percent",
                                                     "pool_accrued_units", "minted_units", "remaining_units",
                                                     "claim_fee_units", "block_reward_units", "burn_address",
                                                     "land_count"}));
  EXPECT_EQ(IntMember(e, "fork_height"), 1);
  EXPECT_EQ(IntMember(e, "economy_fork_height"), ECONOMY_FORK_HEIGHT);
  EXPECT_EQ(IntMember(e, "height"), 0);
  EXPECT_FALSE(BoolMember(e, "active"));
  EXPECT_FALSE(BoolMember(e, "economy_active"));
  EXPECT_TRUE(BoolMember(e, "oracle_configured"));  // the built-in oracle key
  EXPECT_EQ(IntMember(e, "pool_percent"), 30);
  EXPECT_EQ(IntMember(e, "pool_accrued_units"), 0);
  EXPECT_EQ(IntMember(e, "minted_units"), 0);
  EXPECT_EQ(IntMember(e, "remaining_units"), 0);
  EXPECT_EQ(IntMember(e, "claim_fee_units"), CLAIM_FEE);
  EXPECT_EQ(IntMember(e, "block_reward_units"), 0);
  EXPECT_EQ(StringMember(e, "burn_address"), BURN_ADDRESS);
  EXPECT_EQ(IntMember(e, "land_count"), 0);
}

TEST_F(GameTest, QueriesOnAnEmptyGameState) {
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/land", 200, "{\"lands\":[],\"count\":0}\n"},
      {"/land?owner=" + NewAddress(), 200, "{\"lands\":[],\"count\":0}\n"},
      {std::string("/land?h3=") + kCell, 404, R"({"message":"unclaimed"})"},
      {"/land?h3=not-a-cell", 404, R"({"message":"unclaimed"})"},
      {"/items", 200, "{\"items\":[],\"count\":0}\n"},
      {"/items?id=" + std::string(64, 'a'), 200, "{\"items\":[],\"count\":0}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClientResponse r = node_->Get(c.path);
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(IsJsonTyped(r));  // the 404 of "/land" included
    ExpectCorsHeaders(r);
  }
}

TEST_F(GameTest, ClaimAndMintShowInLandItemsEconomyAndBalances) {
  std::optional<HDWallet> wallet = node_->NodeWallet();
  ASSERT_TRUE(wallet.has_value());
  const std::string owner = wallet->BlockchainAddress();
  const std::string stranger = NewAddress();

  // Block 1 is at the fork: 30 percent of its reward goes to the game pool.
  MineOne(*node_);
  const int64_t minerShare = INITIAL_BLOCK_REWARD - INITIAL_BLOCK_REWARD * 30 / 100;
  EXPECT_EQ(BalanceUnits(*node_, owner), minerShare);

  const TransactionRequest claim = SignedRequest(*wallet, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex",
                                                 std::string(R"({"h3":")") + kCell + "\"}");
  const TransactionRequest mint =
      SignedRequest(*wallet, std::string(BURN_ADDRESS), MINT_FEE, 0, "mint_item", R"({"kind":"sword"})");
  EXPECT_EQ(node_->Post("/transactions", claim.MarshalJSON()).code, 201);
  EXPECT_EQ(node_->Post("/transactions", mint.MarshalJSON()).code, 201);
  // A second claim of the same cell waits behind the first: refused.
  EXPECT_EQ(node_->Post("/transactions", SignedRequest(*wallet, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex",
                                                       std::string(R"({"h3":")") + kCell + "\"}")
                                             .MarshalJSON())
                .code,
            400);
  // Nothing is claimed until the block is mined.
  EXPECT_EQ(node_->Get(std::string("/land?h3=") + kCell).code, 404);
  MineOne(*node_);

  const std::string record = std::string(R"({"h3":")") + kCell + R"(","owner":")" + owner + R"(","capital":true})";
  EXPECT_EQ(Get200(std::string("/land?h3=") + kCell), record + "\n");
  // With h3 given, owner is ignored.
  EXPECT_EQ(Get200(std::string("/land?h3=") + kCell + "&owner=" + stranger), record + "\n");
  EXPECT_EQ(node_->Get(std::string("/land?h3=") + kOtherCell).code, 404);
  EXPECT_EQ(Get200("/land?owner=" + owner), "{\"lands\":[" + record + "],\"count\":1}\n");
  EXPECT_EQ(Get200("/land"), "{\"lands\":[" + record + "],\"count\":1}\n");
  EXPECT_EQ(Get200("/land?owner=" + stranger), "{\"lands\":[],\"count\":0}\n");

  // The item's id is the hash text of its mint.
  const std::string id = RequestHash(mint);
  const std::string item =
      R"({"id":")" + id + R"(","kind":"sword","owner":")" + owner + R"(","minter":")" + owner + "\"}";
  EXPECT_EQ(Get200("/items?owner=" + owner), "{\"items\":[" + item + "],\"count\":1}\n");
  EXPECT_EQ(Get200("/items?id=" + id), "{\"items\":[" + item + "],\"count\":1}\n");
  EXPECT_EQ(Get200("/items?id=" + id + "&owner=" + stranger), "{\"items\":[],\"count\":0}\n");

  const JsonValue e = Economy();
  EXPECT_EQ(IntMember(e, "height"), 2);
  EXPECT_TRUE(BoolMember(e, "active"));
  EXPECT_EQ(IntMember(e, "pool_accrued_units"), 2 * (INITIAL_BLOCK_REWARD - minerShare));
  EXPECT_EQ(IntMember(e, "remaining_units"), 2 * (INITIAL_BLOCK_REWARD - minerShare));
  EXPECT_EQ(IntMember(e, "block_reward_units"), INITIAL_BLOCK_REWARD);
  EXPECT_EQ(IntMember(e, "land_count"), 1);

  EXPECT_EQ(BalanceUnits(*node_, owner), 2 * minerShare - CLAIM_FEE - MINT_FEE);
  EXPECT_EQ(BalanceUnits(*node_, std::string(BURN_ADDRESS)), CLAIM_FEE + MINT_FEE);
}

// An item transfer waiting in a node's pool goes stale when the node adopts a
// chain in which the item went elsewhere. The node's next block must leave it
// out: a fresh node adopts that block, and the item stays with the new chain's
// recipient.
TEST_F(GameTest, TransferOfAnItemGivenElsewhereInAnAdoptedChainIsNotMined) {
  std::optional<HDWallet> wallet = node_->NodeWallet();
  ASSERT_TRUE(wallet.has_value());
  MineOne(*node_);
  const TransactionRequest mint =
      SignedRequest(*wallet, std::string(BURN_ADDRESS), MINT_FEE, 0, "mint_item", R"({"kind":"sword"})");
  ASSERT_EQ(node_->Post("/transactions", mint.MarshalJSON()).code, 201);
  MineOne(*node_);
  const std::string item = R"({"item":")" + RequestHash(mint) + R"("})";

  // A second node that knows no peer takes the chain and gives the item to R.
  auto other = StartNode(Options({}, {{"VARNAK_GAME_FORK_HEIGHT", "1"}}));
  ASSERT_TRUE(other);
  ASSERT_EQ(other->Post("/submit", node_->Get("/chain").body).body, R"({"message":"success"})");
  const std::string q = NewAddress();
  const std::string r = NewAddress();
  const TransactionRequest toQ = SignedRequest(*wallet, q, 0, 0, "transfer_item", item);
  const TransactionRequest toR = SignedRequest(*wallet, r, 0, 0, "transfer_item", item);
  ASSERT_EQ(node_->Post("/transactions", toQ.MarshalJSON()).code, 201);
  ASSERT_EQ(other->Post("/transactions", toR.MarshalJSON()).code, 201);
  MineOne(*other);
  MineOne(*other);
  ASSERT_EQ(node_->Post("/submit", other->Get("/chain").body).body, R"({"message":"success"})");

  MineOne(*node_);
  const std::string chain = node_->Get("/chain").body;
  auto fresh = StartNode(Options({}, {{"VARNAK_GAME_FORK_HEIGHT", "1"}}));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Post("/submit", chain).body, R"({"message":"success"})");
  EXPECT_EQ(chain.find(RequestHash(toQ)), std::string::npos) << "the stale transfer was mined";
  const std::string items = Get200("/items?id=" + RequestHash(mint));
  EXPECT_NE(items.find(R"("owner":")" + r + R"(")"), std::string::npos) << items;
  EXPECT_EQ(IntMember(ParseBody(items), "count"), 1);
  EXPECT_EQ(node_->Get("/transactions").body.find(RequestHash(toQ)), std::string::npos) << "it left the pool";
}

}  // namespace
}  // namespace varnak::e2e
