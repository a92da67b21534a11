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

}  // namespace
}  // namespace varnak::e2e
