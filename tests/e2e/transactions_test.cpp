// Payments through the node API: signed with the node's own wallet, admitted
// by POST (201) and PUT (200), refused on replay, refused before the ledger
// when malformed, listed in the pool, mined into a block and seen in balances.
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/economy.h"
#include "ledger/game.h"

namespace varnak::e2e {
namespace {

constexpr int64_t kVarnak = 100'000'000;
constexpr char kInvalidRequestLine[] = "ERROR: geçersiz işlem isteği";

bool IsJsonTyped(const HttpClientResponse& r) { return r.headers.Get("Content-Type") == "application/json"; }

// A node whose wallet holds one block reward (50 VARNAK).
class TransactionTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = StartNode(Options());
    ASSERT_TRUE(node_);
    wallet_ = node_->NodeWallet();
    ASSERT_TRUE(wallet_.has_value());
    ASSERT_EQ(wallet_->BlockchainAddress(), node_->BannerAddress());
    MineOne(*node_);
    ASSERT_EQ(BalanceUnits(*node_, address()), INITIAL_BLOCK_REWARD);
  }

  const std::string& address() const { return wallet_->BlockchainAddress(); }

  HttpClientResponse Send(const char* method, const std::string& body) const {
    HttpClientResponse r = node_->Request(method, "/transactions", body);
    EXPECT_TRUE(r.ok()) << r.status.message();
    return r;
  }

  JsonValue Pool() const {
    HttpClientResponse r = node_->Get("/transactions");
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(IsJsonTyped(r));
    return ParseBody(r.body);
  }

  std::unique_ptr<NodeProcess> node_;
  std::optional<HDWallet> wallet_;
};

TEST_F(TransactionTest, PostPutReplayMineAndBalances) {
  HttpClientResponse empty = node_->Get("/transactions");
  EXPECT_EQ(empty.body, R"({"transactions":null,"length":0})");

  const std::string recipient = NewAddress();
  const TransactionRequest first = SignedRequest(*wallet_, recipient, 10 * kVarnak, 1000);
  // No fee, type or payload keys at all: a plain payment with fee 0.
  TransactionRequest second = SignedRequest(*wallet_, recipient, 5 * kVarnak);
  second.Fee.reset();
  second.Type.reset();
  second.Payload.reset();

  HttpClientResponse posted = Send("POST", first.MarshalJSON());
  EXPECT_EQ(posted.code, 201);
  EXPECT_EQ(posted.body, R"({"message":"success"})");
  EXPECT_TRUE(IsJsonTyped(posted));
  HttpClientResponse put = Send("PUT", second.MarshalJSON());
  EXPECT_EQ(put.code, 200);
  EXPECT_EQ(put.body, R"({"message":"success"})");
  EXPECT_TRUE(IsJsonTyped(put));

  // Replays, by either method, are refused by the ledger.
  for (const auto& [method, body] : std::vector<std::pair<const char*, std::string>>{
           {"POST", first.MarshalJSON()}, {"PUT", first.MarshalJSON()}, {"POST", second.MarshalJSON()}}) {
    SCOPED_TRACE(method);
    HttpClientResponse r = Send(method, body);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, R"({"message":"fail"})");
    EXPECT_TRUE(IsJsonTyped(r));
  }

  // The pool in admission order; DELETE lists it too and removes nothing.
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    HttpClientResponse r = node_->Request(method, "/transactions");
    ASSERT_EQ(r.code, 200);
    const JsonValue pool = ParseBody(r.body);
    EXPECT_EQ(MemberKeys(pool), (std::vector<std::string>{"transactions", "length"}));
    EXPECT_EQ(IntMember(pool, "length"), 2);
    const JsonValue* txs = pool.Find("transactions");
    ASSERT_TRUE(txs != nullptr && txs->items.size() == 2);
    EXPECT_EQ(IntMember(txs->items[0], "value"), 10 * kVarnak);
    EXPECT_EQ(IntMember(txs->items[0], "fee"), 1000);
    EXPECT_EQ(IntMember(txs->items[1], "value"), 5 * kVarnak);
    EXPECT_EQ(IntMember(txs->items[1], "fee"), 0);
    EXPECT_EQ(StringMember(txs->items[1], "recipient_blockchain_address"), recipient);
  }
  // Pending spends, fees included, count against the balance: 35 VARNAK less
  // 1000 units are left, and one unit more is refused.
  HttpClientResponse tooMuch =
      Send("POST", SignedRequest(*wallet_, recipient, 35 * kVarnak - 1000 + 1).MarshalJSON());
  EXPECT_EQ(tooMuch.code, 400);

  MineOne(*node_);
  EXPECT_EQ(Pool().Find("length")->integer, 0);
  HttpClientResponse r = node_->Get("/amount?blockchain_address=" + recipient);
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(IsJsonTyped(r));
  EXPECT_EQ(r.body, R"({"amount_units":1500000000,"amount":"15"})");
  // Two rewards, less the payments; the fee came back with the second reward.
  EXPECT_EQ(node_->Get("/amount?blockchain_address=" + address()).body,
            R"({"amount_units":8500000000,"amount":"85"})");

  // The seen set outlives the pool: a mined transaction cannot come back.
  EXPECT_EQ(Send("PUT", first.MarshalJSON()).code, 400);
}

// Bodies that fail decoding or the required-field test never reach the
// ledger: 400 {"message":"fail"}, not JSON-typed, and the "invalid request"
// line only for POST.
struct MalformedCase {
  const char* name;
  const char* method;
  std::string (*mutate)(std::string json);
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The value of key "value" in a request text, as written.
std::string ValueText(const std::string& json) {
  const size_t at = json.find("\"value\":") + 8;
  return json.substr(at, json.find(',', at) - at);
}

std::string ShortSignature(std::string json) {
  const size_t at = json.find("\"signature\":\"") + 13;
  json.erase(at, 1);
  return json;
}
std::string LongPublicKey(std::string json) {
  const size_t at = json.find("\"sender_public_key\":\"") + 21;
  json.insert(at, "0");
  return json;
}
std::string ValueNull(std::string json) { return Replace(json, "\"value\":" + ValueText(json), "\"value\":null"); }
std::string ValueAsString(std::string json) {
  return Replace(json, "\"value\":" + ValueText(json), "\"value\":\"" + ValueText(json) + "\"");
}
std::string ValueFraction(std::string json) {
  return Replace(json, "\"value\":" + ValueText(json), "\"value\":" + ValueText(json) + ".5");
}
std::string NoTimestamp(std::string json) {
  const size_t at = json.find("\"timestamp\":");
  return json.erase(at, json.find(',', at) + 1 - at);
}
std::string NotJson(std::string json) { return json.substr(0, json.size() / 2); }

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTransactionTest : public TransactionTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTransactionTest, IsRefusedBeforeTheLedger) {
  const auto& c = GetParam();
  const std::string good = SignedRequest(*wallet_, NewAddress(), kVarnak).MarshalJSON();
  const std::string body = c.mutate(good);
  ASSERT_NE(body, good) << "the mutation changed nothing";
  const size_t before = node_->CountLogLines(kInvalidRequestLine);
  HttpClientResponse r = Send(c.method, body);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.body, R"({"message":"fail"})");
  EXPECT_NE(r.headers.Get("Content-Type"), "application/json");
  const bool post = std::string(c.method) == "POST";
  EXPECT_EQ(node_->CountLogLines(kInvalidRequestLine), before + (post ? 1 : 0)) << node_->LogText();
  EXPECT_EQ(IntMember(Pool(), "length"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, MalformedTransactionTest,
    ::testing::Values(MalformedCase{"SignatureOf127BytesPost", "POST", ShortSignature},
                      MalformedCase{"SignatureOf127BytesPut", "PUT", ShortSignature},
                      MalformedCase{"PublicKeyOf129BytesPost", "POST", LongPublicKey},
                      MalformedCase{"ValueNullPost", "POST", ValueNull},
                      MalformedCase{"ValueNullPut", "PUT", ValueNull},
                      MalformedCase{"ValueAsStringPost", "POST", ValueAsString},
                      MalformedCase{"ValueFractionPut", "PUT", ValueFraction},
                      MalformedCase{"NoTimestampPost", "POST", NoTimestamp},
                      MalformedCase{"NotJsonPost", "POST", NotJson}),
    [](const auto& info) { return std::string(info.param.name); });

// Well-formed requests that the ledger refuses: 400 {"message":"fail"},
// JSON-typed, without the "invalid request" line.
TEST_F(TransactionTest, LedgerRefusalsAreJsonTypedFailures) {
  const std::string recipient = NewAddress();
  const std::optional<HDWallet> stranger = NewHDWalletFromMnemonic("not the node wallet");
  ASSERT_TRUE(stranger.has_value());
  TransactionRequest otherKey = SignedRequest(*stranger, recipient, kVarnak);
  otherKey.SenderBlockchainAddress = address();  // key does not match the sender
  TransactionRequest badSignature = SignedRequest(*wallet_, recipient, kVarnak);
  badSignature.Value = 2 * kVarnak;  // no longer what was signed
  const std::vector<std::pair<const char*, TransactionRequest>> cases = {
      {"MoreThanTheBalance", SignedRequest(*wallet_, recipient, INITIAL_BLOCK_REWARD + 1)},
      {"ZeroValue", SignedRequest(*wallet_, recipient, 0)},
      {"KeyOfAnotherAddress", otherKey},
      {"SignatureOverOtherFields", badSignature},
      {"InvalidRecipient", SignedRequest(*wallet_, "1NotAnAddress", kVarnak)},
      {"LandClaimBeforeTheGameFork", SignedRequest(*wallet_, std::string(BURN_ADDRESS), CLAIM_FEE, 0, "claim_hex",
                                                   R"({"h3":"8928308280fffff"})")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    for (const char* method : {"POST", "PUT"}) {
      HttpClientResponse r = Send(method, request.MarshalJSON());
      EXPECT_EQ(r.code, 400) << method;
      EXPECT_EQ(r.body, R"({"message":"fail"})");
      EXPECT_TRUE(IsJsonTyped(r)) << method;
    }
  }
  EXPECT_EQ(node_->CountLogLines(kInvalidRequestLine), 0u);
  EXPECT_EQ(IntMember(Pool(), "length"), 0);
  EXPECT_EQ(BalanceUnits(*node_, address()), INITIAL_BLOCK_REWARD);
}

TEST_F(TransactionTest, AmountWithoutAddressIsTheBalanceOfTheEmptyText) {
  HttpClientResponse r = node_->Get("/amount");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(IsJsonTyped(r));
  EXPECT_EQ(r.body, R"({"amount_units":0,"amount":"0"})");
  EXPECT_EQ(node_->Get("/amount?blockchain_address=" + address()).body,
            R"({"amount_units":5000000000,"amount":"50"})");
}

}  // namespace
}  // namespace varnak::e2e
