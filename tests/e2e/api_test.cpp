// The node API as a client sees it over a real connection: the tip answer,
// cross-origin headers and OPTIONS, exact routing, the node-token guard of the
// mining routes, the mining switch, body limits, and the peer-synchronisation
// routes of a node that has no peers.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/blockchain.h"

namespace varnak::e2e {
namespace {

constexpr char kToken[] = "e2e-token-7f3a";

bool IsJsonTyped(const HttpClientResponse& r) { return r.headers.Get("Content-Type") == "application/json"; }

HttpHeaders TokenHeader(const std::string& value) {
  HttpHeaders h;
  h.Set("X-Varnak-Node-Token", value);
  return h;
}

using ApiTest = NodeTest;

TEST_F(ApiTest, BlockLatestOnGenesisIsHeightZeroAndTheGenesisHashWithNewline) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  ChainList chain;
  ASSERT_TRUE(DecodeChainJSON(ReadFileText(node->ChainFilePath()), &chain).ok());
  ASSERT_EQ(chain.size(), 1u);
  HttpClientResponse r = node->Get("/block/latest");
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(IsJsonTyped(r));
  ExpectCorsHeaders(r);
  EXPECT_EQ(r.body, R"({"height":0,"hash":")" + chain[0]->HashStr() + "\"}\n");
}

// OPTIONS never reaches the router or the guard, whatever the path.
TEST_F(ApiTest, OptionsOnAnyPathIsAnsweredEmptyWithCorsHeaders) {
  auto node = StartNode(Options({}, {{"VARNAK_NODE_TOKEN", kToken}}));
  ASSERT_TRUE(node);
  for (const char* path : {"/mine/status", "/mine", "/no/such/route", "/transactions", "/submit", "/Mine"}) {
    SCOPED_TRACE(path);
    HttpClientResponse r = node->Request("OPTIONS", path);
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "");
    ExpectCorsHeaders(r);
  }
  // OPTIONS of "/mine" did not mine.
  EXPECT_EQ(LatestBlock(*node).height, 0);
}

TEST_F(ApiTest, PathsWithoutARouteAreNotFoundWithCorsHeaders) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  for (const char* path : {"/chain/", "/Mine", "/mine/start/", "/block/latest/", "/", "/nosuch"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      HttpClientResponse r = node->Request(method, path);
      ASSERT_TRUE(r.ok()) << r.status.message();
      EXPECT_EQ(r.code, 404);
      EXPECT_EQ(r.body, "404 page not found\n");
      ExpectCorsHeaders(r);
    }
  }
  // "/mine/start/" did not switch mining on.
  HttpClientResponse status = node->Get("/mine/status");
  EXPECT_FALSE(BoolMember(ParseBody(status.body), "mining"));
}

// With a node token, each mining route admits exactly the token.
struct GuardCase {
  const char* name;
  const char* method;
  const char* path;
  std::optional<std::string> header;  // nullopt: no header sent
  int code;
};

TEST_F(ApiTest, NodeTokenGuardsTheFourMiningRoutes) {
  auto node = StartNode(Options({}, {{"VARNAK_NODE_TOKEN", kToken}}));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->CountLogLines("Mining uçları token ile korunuyor"), 1u);
  const std::string token = kToken;
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<GuardCase> cases = {
      {"StatusWithoutHeader", "GET", "/mine/status", std::nullopt, 403},
      {"StatusEmptyHeader", "GET", "/mine/status", std::string(), 403},
      {"StatusOneExtraCharacter", "GET", "/mine/status", token + "x", 403},
      {"StatusOneCharacterShort", "GET", "/mine/status", token.substr(0, token.size() - 1), 403},
      {"StatusOtherLetterCase", "GET", "/mine/status", upper, 403},
      {"StartWithoutHeader", "POST", "/mine/start", std::nullopt, 403},
      {"StopWrongToken", "POST", "/mine/stop", token + "x", 403},
      {"MineWithoutHeader", "POST", "/mine", std::nullopt, 403},
      {"MineWrongToken", "GET", "/mine", "wrong", 403},
      {"StatusExactToken", "GET", "/mine/status", token, 200},
      {"MineExactToken", "POST", "/mine", token, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientResponse r = node->Request(c.method, c.path, {}, c.header ? TokenHeader(*c.header) : HttpHeaders{});
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(IsJsonTyped(r));
    ExpectCorsHeaders(r);
    if (c.code == 403) {
      EXPECT_EQ(r.body, R"({"message":"forbidden"})");
    }
  }
  // Only the admitted "/mine" appended a block, and mining was never switched on.
  EXPECT_EQ(LatestBlock(*node).height, 1);
  HttpClientResponse status = node->Request("GET", "/mine/status", {}, TokenHeader(token));
  EXPECT_FALSE(BoolMember(ParseBody(status.body), "mining"));
}

// Without a node token the mining routes answer anyone; start and stop are
// idempotent and the status record carries every key in its order.
TEST_F(ApiTest, MiningSwitchAndStatusWithoutToken) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  const std::string address = node->BannerAddress();
  // The node's own tasks (conflict resolution right after start) may hold the
  // ledger lock for a moment; the status then answers busy with cached figures.
  // Ask again (bounded) until the figures are fresh.
  auto status = [&] {
    JsonValue v;
    for (int attempt = 0; attempt < 50; ++attempt) {
      HttpClientResponse r = node->Get("/mine/status");
      EXPECT_TRUE(r.ok() && r.code == 200) << r.status.message();
      EXPECT_TRUE(IsJsonTyped(r));
      EXPECT_EQ(r.body.find('\n'), std::string::npos) << "a complete JSON text";
      v = ParseBody(r.body);
      if (!BoolMember(v, "busy")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return v;
  };
  const JsonValue idle = status();
  EXPECT_EQ(MemberKeys(idle),
            (std::vector<std::string>{"mining", "height", "difficulty", "pool", "last_block_time", "last_block_hash",
                                      "last_mining_ms", "hash_attempts", "blocks_by_me", "reward_by_me", "busy"}));
  EXPECT_FALSE(BoolMember(idle, "mining"));
  EXPECT_EQ(IntMember(idle, "height"), 0);
  EXPECT_EQ(IntMember(idle, "difficulty"), MINING_DIFFICULTY);
  EXPECT_EQ(IntMember(idle, "blocks_by_me"), 0);
  EXPECT_EQ(StringMember(idle, "last_block_hash"), LatestBlock(*node).hash);

  for (int i = 0; i < 2; ++i) {
    HttpClientResponse r = node->Request("POST", "/mine/start");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, R"({"message":"success"})");
  }
  EXPECT_TRUE(BoolMember(status(), "mining"));
  // The loop mines its first block at once, then pauses for a minute; one
  // loop only, so exactly one block appears.
  ASSERT_TRUE(Eventually([&] { return LatestBlock(*node).height >= 1; }));
  for (int i = 0; i < 2; ++i) {
    HttpClientResponse r = node->Request("POST", "/mine/stop");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, R"({"message":"success"})");
  }
  const JsonValue stopped = status();
  EXPECT_FALSE(BoolMember(stopped, "mining"));
  EXPECT_EQ(IntMember(stopped, "height"), 1);

  // A /mine that arrives while the loop's last attempt is still saving its
  // block shares that attempt (and its "success") instead of starting another;
  // ask again until a block of its own is appended.
  ASSERT_TRUE(Eventually([&] {
    MineOne(*node);
    return LatestBlock(*node).height >= 2;
  }));
  const JsonValue after = status();
  EXPECT_EQ(IntMember(after, "height"), 2);
  EXPECT_EQ(IntMember(after, "blocks_by_me"), 2);
  EXPECT_EQ(IntMember(after, "reward_by_me"), 2 * INITIAL_BLOCK_REWARD);
  EXPECT_GT(IntMember(after, "hash_attempts"), 0);
  EXPECT_FALSE(BoolMember(after, "busy"));
  EXPECT_EQ(StringMember(after, "last_block_hash"), LatestBlock(*node).hash);
  EXPECT_EQ(BalanceUnits(*node, address), 2 * INITIAL_BLOCK_REWARD);
  EXPECT_EQ(node->CountLogLines("Mining uçları token ile korunuyor"), 0u);
}

TEST_F(ApiTest, PeerSynchronisationRoutesOfANodeWithoutPeers) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  const Tip tip = LatestBlock(*node);

  struct Case {
    const char* method;
    const char* path;
    int code;
    const char* body;
    bool jsonTyped;
  };
  const std::vector<Case> cases = {
      {"GET", "/submit", 400, "", false},
      {"PUT", "/submit", 400, "", false},
      {"GET", "/consensus", 400, "", false},
      {"POST", "/consensus", 400, "", false},
      {"PUT", "/consensus", 200, R"({"message":"fail"})", true},
      {"GET", "/checkpoint", 404, R"({"message":"no checkpoint"})", false},
      {"GET", "/peers", 200, "[]\n", true},
      {"DELETE", "/peers", 400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpClientResponse r = node->Request(c.method, c.path);
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(IsJsonTyped(r), c.jsonTyped);
    ExpectCorsHeaders(r);
  }
  EXPECT_EQ(LatestBlock(*node), tip);
}

TEST_F(ApiTest, SubmitDecodesOrRefusesAndNeverAdoptsWhatIsNotBetter) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  MineOne(*node);
  const Tip tip = LatestBlock(*node);
  HttpClientResponse own = node->Get("/chain");
  ASSERT_TRUE(own.ok() && own.code == 200);
  ASSERT_TRUE(IsJsonTyped(own));
  // The genesis block's previous hash made unreadable.
  std::string badPrevious = own.body;
  const std::string key = "\"previous_hash\":\"";
  const size_t at = badPrevious.find(key);
  ASSERT_NE(at, std::string::npos);
  badPrevious.replace(at + key.size(), 64, "xyz");

  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* answer;
    bool jsonTyped;
  };
  const std::vector<Case> cases = {
      {"EmptyObjectIsAnEmptyChain", "{}", 200, R"({"message":"not adopted"})", true},
      {"CopyOfOwnChain", own.body, 200, R"({"message":"not adopted"})", true},
      {"PreviousHashNotHex", badPrevious, 400, R"({"message":"fail"})", false},
      {"NotJson", "{\"chain\":[", 400, R"({"message":"fail"})", false},
      {"ChainOfWrongType", R"({"chain":"blocks"})", 400, R"({"message":"fail"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientResponse r = node->Post("/submit", c.body);
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(IsJsonTyped(r), c.jsonTyped);
  }
  EXPECT_EQ(LatestBlock(*node), tip);
  EXPECT_EQ(node->Get("/chain").body, own.body);
}

TEST_F(ApiTest, PeerAnnouncements) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  struct Case {
    const char* body;
    int code;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {R"({"address":""})", 400, R"({"message":"fail"})"},
      {"{}", 400, R"({"message":"fail"})"},
      {R"({"address":5})", 400, R"({"message":"fail"})"},
      {"not json", 400, R"({"message":"fail"})"},
      {R"({"address":"127.0.0.1:1"})", 201, R"({"message":"success"})"},
      // Added again: refreshed, not doubled.
      {R"({"ADDRESS":"127.0.0.1:1"})", 201, R"({"message":"success"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpClientResponse r = node->Post("/peers", c.body);
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_NE(r.headers.Get("Content-Type"), "application/json");
  }
  HttpClientResponse list = node->Get("/peers");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.code, 200);
  EXPECT_EQ(list.body, "[\"127.0.0.1:1\"]\n");
}

// Leading blanks make a body whose JSON value ends at its very last byte, so
// the document decodes only if every byte up to the limit was read.
std::string PadFront(const std::string& json, size_t total) {
  return std::string(total - json.size(), ' ') + json;
}

// Trailing blanks keep the whole JSON value inside the limit, so a body one
// byte over it would decode if the limit were not enforced.
std::string PadBack(const std::string& json, size_t total) { return json + std::string(total - json.size(), ' '); }

TEST_F(ApiTest, SubmitBodyIsReadUpToSixtyFourMebibytesAndNoFurther) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  const Tip tip = LatestBlock(*node);
  constexpr size_t kLimit = 64u * 1024 * 1024;

  HttpClientResponse exact = node->Post("/submit", PadFront("{}", kLimit));
  ASSERT_TRUE(exact.ok()) << exact.status.message();
  EXPECT_EQ(exact.code, 200);
  EXPECT_EQ(exact.body, R"({"message":"not adopted"})");

  HttpClientResponse over = node->Post("/submit", PadBack("{}", kLimit + 1));
  ASSERT_TRUE(over.ok()) << over.status.message();
  EXPECT_EQ(over.code, 400);
  EXPECT_EQ(over.body, R"({"message":"fail"})");

  // The node still serves after both.
  EXPECT_EQ(LatestBlock(*node), tip);
}

TEST_F(ApiTest, TransactionBodyIsReadUpToOneMebibyteAndNoFurther) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  MineOne(*node);
  std::optional<HDWallet> wallet = node->NodeWallet();
  ASSERT_TRUE(wallet.has_value());
  constexpr size_t kLimit = 1024u * 1024;
  const std::string recipient = NewAddress();

  const size_t logged = node->CountLogLines("ERROR: geçersiz işlem isteği");
  HttpClientResponse over =
      node->Post("/transactions", PadBack(SignedRequest(*wallet, recipient, 1000).MarshalJSON(), kLimit + 1));
  ASSERT_TRUE(over.ok()) << over.status.message();
  EXPECT_EQ(over.code, 400);
  EXPECT_EQ(over.body, R"({"message":"fail"})");
  EXPECT_EQ(node->CountLogLines("ERROR: geçersiz işlem isteği"), logged + 1);

  // The same over-long body sent in 64 KiB chunks: the limit is met while
  // reading, after the whole JSON value has arrived.
  const std::string body = PadBack(SignedRequest(*wallet, recipient, 1500).MarshalJSON(), kLimit + 1);
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
  }
  RawConnection raw(node->apiPort(), 30);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Send("POST /transactions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" +
                       chunked + "0\r\n\r\n"));
  auto answer = raw.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, R"({"message":"fail"})");
  EXPECT_EQ(node->CountLogLines("ERROR: geçersiz işlem isteği"), logged + 2);

  HttpClientResponse exact =
      node->Post("/transactions", PadFront(SignedRequest(*wallet, recipient, 2000).MarshalJSON(), kLimit));
  ASSERT_TRUE(exact.ok()) << exact.status.message();
  EXPECT_EQ(exact.code, 201);
  EXPECT_EQ(exact.body, R"({"message":"success"})");

  // Only the second reached the pool.
  JsonValue pool = ParseBody(node->Get("/transactions").body);
  EXPECT_EQ(IntMember(pool, "length"), 1);
  const JsonValue* txs = pool.Find("transactions");
  ASSERT_TRUE(txs != nullptr && txs->items.size() == 1);
  EXPECT_EQ(IntMember(txs->items[0], "value"), 2000);
}

}  // namespace
}  // namespace varnak::e2e
