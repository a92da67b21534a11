// The wallet server of a real node, over real HTTP: the token and Origin
// guard, OPTIONS, the page as catch-all, the body limit, the wallet routes
// (create, import, derive), balance and payments through the node, the
// forwarding route, the node's "/status" summary, and that no mnemonic or
// private key reaches the log.
#include <algorithm>
#include <string>
#include <vector>

#include "core/amount.h"
#include "core/json_reader.h"
#include "e2e/e2e_support.h"
#include "ledger/blockchain.h"
#include "wallet/bip39.h"

namespace varnak::e2e {
namespace {

// Mixed case on purpose: the guard test below sends the same text in capitals and expects a
// refusal, which needs letters that change under toupper.
constexpr char kWalletToken[] = "w4llet-T0ken-e2e";
// A valid 24-word mnemonic (all "abandon" and the checksum word "art").
constexpr char kMnemonic[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

// Returns null when the node does not start, so callers assert on the result before using it. If
// only the wallet server fails to open, the expectation records the failure with the node's log,
// but the node is still returned.
std::unique_ptr<NodeProcess> StartWalletNode(std::vector<std::pair<std::string, std::string>> env = {}) {
  auto node = StartNode(Options({"-bind", "127.0.0.1"}, std::move(env)));
  if (!node) return node;
  // The wallet server opens just after the node API.
  const bool up = Eventually([&] { return node->WalletRequest("OPTIONS", "/").ok(); });
  EXPECT_TRUE(up) << node->LogText();
  return node;
}

HttpHeaders Headers(std::vector<std::pair<std::string, std::string>> fields) {
  HttpHeaders h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

JsonValue Json(const HttpClientResponse& r) { return ParseBody(r.body); }

class WalletServerTest : public NodeTest {};

// Runs two nodes side by side, one without a wallet token and one with it, and puts the same GET
// to both. Without a token the Origin header decides; with one, the token alone decides, so a
// matching origin does not help and a foreign one does not hurt.
TEST_F(WalletServerTest, GuardAdmitsByTokenOrSameOrigin) {
  auto open = StartWalletNode();
  ASSERT_TRUE(open);
  auto locked = StartWalletNode({{"VARNAK_WALLET_TOKEN", kWalletToken}});
  ASSERT_TRUE(locked);
  // The locked node announces its token protection once and the open node not at all, which shows
  // that the environment variable reached the server before any request is judged.
  EXPECT_EQ(locked->CountLogLines("Cüzdan API'si token ile korunuyor"), 1u);
  EXPECT_EQ(open->CountLogLines("Cüzdan API'si token ile korunuyor"), 0u);
  EXPECT_EQ(open->CountLogLines("Cüzdan sunucusu başlatıldı (Port: " + std::to_string(open->walletPort()) + ")"), 1u);

  const std::string openPort = std::to_string(open->walletPort());
  const std::string lockedPort = std::to_string(locked->walletPort());
  std::string upper = kWalletToken;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // `status` is the expected code, 200 or 403, and also selects which body is checked in the loop.
  // `what` names the row in failure output.
  struct Case {
    const char* what;
    const NodeProcess* node;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no Origin", open.get(), {}, 200},
      {"own origin", open.get(), {{"Origin", "http://127.0.0.1:" + openPort}}, 200},
      {"localhost origin, 127.0.0.1 host", open.get(), {{"Origin", "http://localhost:" + openPort}}, 403},
      {"port missing", open.get(), {{"Origin", "http://127.0.0.1"}}, 403},
      {"other port", open.get(), {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"null origin", open.get(), {{"Origin", "null"}}, 403},
      {"unparsable origin", open.get(), {{"Origin", "127.0.0.1:" + openPort}}, 403},
      {"token ignored without one configured", open.get(), {{"X-Varnak-Token", "x"}}, 200},
      {"no token", locked.get(), {}, 403},
      {"no token, own origin", locked.get(), {{"Origin", "http://127.0.0.1:" + lockedPort}}, 403},
      {"exact token", locked.get(), {{"X-Varnak-Token", kWalletToken}}, 200},
      {"token, foreign origin", locked.get(), {{"X-Varnak-Token", kWalletToken}, {"Origin", "null"}}, 200},
      {"token in capitals", locked.get(), {{"X-Varnak-Token", upper}}, 403},
      {"token plus a byte", locked.get(), {{"X-Varnak-Token", std::string(kWalletToken) + "x"}}, 403},
      {"token prefix", locked.get(), {{"X-Varnak-Token", std::string(kWalletToken).substr(1)}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClientResponse r = c.node->WalletRequest("GET", "/wallet/info", {}, Headers(c.headers));
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"message":"forbidden"})");
    } else {
      // Vector equality compares order as well as names, so a reordered or added member fails
      // here. A private key in this answer would fail too.
      EXPECT_EQ(MemberKeys(Json(r)), (std::vector<std::string>{"blockchain_address", "public_key"}));
      // The address is compared with the banner of the node that was asked, so an answer from the
      // other node's wallet would not pass.
      EXPECT_EQ(StringMember(Json(r), "blockchain_address"), c.node->BannerAddress());
    }
  }

  // OPTIONS anywhere is 200 and empty, token or not; the page needs no token.
  for (const char* path : {"/wallet", "/transaction/hd", "/blockchain/mine", "/", "/no/such/path"}) {
    SCOPED_TRACE(path);
    // Sends a foreign origin and no token to the locked node, a pair that a GET of the wallet info
    // answers with 403. A 200 here shows that OPTIONS is answered ahead of the guard.
    HttpClientResponse r = locked->WalletRequest("OPTIONS", path, {}, Headers({{"Origin", "null"}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "");
    // Without this header a browser's preflight from another origin fails, even though the code is
    // 200.
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
  }
  for (const char* path : {"/", "/chain", "/no/such/path"}) {
    SCOPED_TRACE(path);
    // "/chain" is a page path on this server although it may look like an API route; node routes
    // are reached under "/blockchain/".
    HttpClientResponse r = locked->WalletRequest("GET", path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<html"), std::string::npos);
  }
  // A non-GET of the page is logged and answered empty.
  HttpClientResponse head = open->WalletRequest("POST", "/", "{}");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  // The log is polled for up to five seconds, since the line may show up only after the answer has
  // been received.
  EXPECT_TRUE(open->WaitForLogPrefix({"ERROR: Geçersiz HTTP Metodu"}, std::chrono::seconds(5)));
}

TEST_F(WalletServerTest, WalletRoutesCreateImportAndDerive) {
  auto node = StartWalletNode();
  ASSERT_TRUE(node);

  // Creating a wallet takes POST; a GET is answered 400 with an empty body, not with a JSON
  // message.
  HttpClientResponse r = node->WalletRequest("GET", "/wallet");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.body, "");
  r = node->WalletRequest("POST", "/wallet");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(MemberKeys(Json(r)), (std::vector<std::string>{"private_key", "public_key", "blockchain_address"}));
  // The type value is matched by case: "HD" falls back to the plain wallet with three members,
  // while "hd" below adds the mnemonic as a fourth.
  r = node->WalletRequest("POST", "/wallet?type=HD");
  EXPECT_EQ(MemberKeys(Json(r)).size(), 3u);
  r = node->WalletRequest("POST", "/wallet?type=hd");
  ASSERT_EQ(r.code, 200);
  JsonValue hd = Json(r);
  EXPECT_EQ(MemberKeys(hd), (std::vector<std::string>{"mnemonic", "private_key", "public_key", "blockchain_address"}));
  const std::string fresh = StringMember(hd, "mnemonic");
  // 23 blanks mean 24 words with single spacing and none at the ends.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), ' '), 23);
  EXPECT_TRUE(ValidateMnemonic(fresh));

  // Import: capitals and extra blanks give the normalised mnemonic and the
  // same wallet; a passphrase gives another.
  std::string shouting = "  ";
  // Each blank becomes three and each letter a capital. With the two blanks in front and the two
  // added behind at the import call, case, inner spacing and both ends are covered.
  for (char c : std::string(kMnemonic)) shouting += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(::toupper(c)));
  // The body is joined from raw strings with no JSON escaping, so the arguments must not hold
  // quotes or backslashes.
  auto import = [&](const std::string& mnemonic, const std::string& passphrase) {
    return node->WalletRequest("POST", "/wallet/hd/import",
                               R"({"mnemonic":")" + mnemonic + R"(","passphrase":")" + passphrase + "\"}");
  };
  JsonValue plain = Json(import(kMnemonic, ""));
  JsonValue loud = Json(import(shouting + "  ", ""));
  EXPECT_EQ(StringMember(loud, "mnemonic"), kMnemonic);
  EXPECT_EQ(StringMember(loud, "blockchain_address"), StringMember(plain, "blockchain_address"));
  // Derives the wallet in the test process too, so the server's address is checked against the
  // library and not just against another answer of the same server.
  EXPECT_EQ(StringMember(plain, "blockchain_address"), NewHDWalletFromMnemonic(kMnemonic)->BlockchainAddress());
  EXPECT_NE(StringMember(Json(import(kMnemonic, "pass")), "blockchain_address"),
            StringMember(plain, "blockchain_address"));
  std::string broken = kMnemonic;
  // Replaces what follows the last blank, so "art" becomes "abandon". The result still has 24
  // known words, and only the checksum can give it away.
  broken.replace(broken.rfind(' ') + 1, std::string::npos, "abandon");
  EXPECT_EQ(import(broken, "").body, R"({"message":"invalid mnemonic"})");
  EXPECT_EQ(import("   ", "").body, R"({"message":"fail"})");

  // A 2 MiB object is cut at the 1 MiB limit and answered as undecodable.
  const std::string huge = R"({"mnemonic":")" + std::string(2 * 1024 * 1024, 'a') + "\"}";
  r = node->WalletRequest("POST", "/wallet/hd/import", huge);
  // The client must still receive an answer although its body was larger than the server accepts;
  // a dropped connection fails here.
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"message":"fail"})");

  // Derive: the count is raised to 1 and capped at 20; the mnemonic is used
  // as sent.
  auto derive = [&](const std::string& fields) {
    return Json(node->WalletRequest("POST", "/wallet/hd/derive", R"({"mnemonic":")" + std::string(kMnemonic) + "\"" + fields + "}"));
  };
  struct Case {
    const char* fields;
    size_t count;
  } counts[] = {{"", 1}, {R"(,"address_count":0)", 1}, {R"(,"address_count":50)", 20}, {R"(,"address_count":3)", 3}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.fields);
    JsonValue v = derive(c.fields);
    EXPECT_EQ(StringMember(v, "message"), "success");
    const JsonValue* list = v.Find("addresses");
    ASSERT_TRUE(list != nullptr);
    EXPECT_EQ(list->items.size(), c.count);
    // The first derived address equals that of the import with an empty passphrase, so both routes
    // use the same derivation path by default, whatever the count.
    EXPECT_EQ(list->items[0].text, StringMember(plain, "blockchain_address"));
  }
  // A negative number, a fraction, 2^32 (one above the largest 32-bit unsigned value, 4294967295)
  // and a number sent as a string. Unlike an address_count out of range, these are refused, not
  // adjusted.
  for (const char* bad : {R"(,"account":-1)", R"(,"account":1.5)", R"(,"change":4294967296)", R"(,"address_count":"2")"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(StringMember(derive(bad), "message"), "fail");
  }
  // BIP-39 makes the seed from the text of the mnemonic, so capitals and extra blanks that are not
  // normalised lead to another wallet. Import gave the plain address for the same words.
  JsonValue capitals = Json(node->WalletRequest("POST", "/wallet/hd/derive", R"({"mnemonic":")" + shouting + "\"}"));
  ASSERT_TRUE(capitals.Find("addresses") != nullptr);
  EXPECT_NE(capitals.Find("addresses")->items[0].text, StringMember(plain, "blockchain_address"));

  // Neither the mnemonic nor a private key reached the log.
  const std::string log = node->LogText();
  EXPECT_EQ(log.find("abandon abandon"), std::string::npos);
  EXPECT_EQ(log.find("ABANDON"), std::string::npos);
  // The inner find gives the first blank and the outer one the second, so this searches for the
  // first two words of the fresh mnemonic. One word alone could turn up in ordinary log text.
  EXPECT_EQ(log.find(fresh.substr(0, fresh.find(' ', fresh.find(' ') + 1))), std::string::npos);
  EXPECT_EQ(log.find(StringMember(plain, "private_key")), std::string::npos);
  EXPECT_EQ(log.find(StringMember(hd, "private_key")), std::string::npos);
}

// Payments are signed in the wallet server and judged by the node.
TEST_F(WalletServerTest, PaymentsBalanceAndStatusThroughTheNode) {
  auto node = StartWalletNode();
  ASSERT_TRUE(node);
  // The node mines to this wallet, so its keys can spend the rewards of the blocks mined below.
  std::optional<HDWallet> own = node->NodeWallet();
  ASSERT_TRUE(own);

  // The status summary on the genesis chain and after one mined block.
  auto status = [&] {
    HttpClientResponse r = node->Get("/status");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    return Json(r);
  };
  JsonValue s0 = status();
  EXPECT_EQ(MemberKeys(s0),
            (std::vector<std::string>{"height", "blocks", "hash", "work", "last_block_timestamp", "difficulty",
                                      "pool_length", "peer_count", "p2p_enabled", "dns_seeds_enabled", "mining",
                                      "sync_bytes_sent", "sync_bytes_received"}));
  EXPECT_EQ(IntMember(s0, "height"), 0);
  EXPECT_EQ(IntMember(s0, "blocks"), 1);
  MineOne(*node);
  ChainList chain;
  // The expected values come from the chain file the node wrote, not from another API answer, so
  // the summary is checked against what was stored.
  ASSERT_TRUE(DecodeChainJSON(ReadFileText(node->ChainFilePath()), &chain).ok());
  ASSERT_EQ(chain.size(), 2u);
  JsonValue s1 = status();
  EXPECT_EQ(IntMember(s1, "height"), 1);
  EXPECT_EQ(IntMember(s1, "blocks"), 2);
  EXPECT_EQ(StringMember(s1, "hash"), chain.back()->HashStr());
  EXPECT_EQ(StringMember(s1, "work"), chainWork(chain).ToDecimal());
  EXPECT_EQ(IntMember(s1, "last_block_timestamp"), chain.back()->Timestamp());
  EXPECT_EQ(IntMember(s1, "difficulty"), chain.back()->Difficulty());
  EXPECT_EQ(IntMember(s1, "pool_length"), 0);
  EXPECT_EQ(IntMember(s1, "peer_count"), 0);
  EXPECT_TRUE(BoolMember(s1, "p2p_enabled"));
  EXPECT_FALSE(BoolMember(s1, "dns_seeds_enabled"));
  EXPECT_FALSE(BoolMember(s1, "mining"));
  // The route does not look at the method: even DELETE is answered with 200.
  EXPECT_EQ(node->Request("DELETE", "/status").code, 200);

  // Balance of the node's wallet, as the node reports it.
  const int64_t reward = BalanceUnits(*node, own->BlockchainAddress());
  // Fatal when zero, because the payments below are paid from this reward.
  ASSERT_GT(reward, 0);
  HttpClientResponse r = node->WalletRequest("GET", "/wallet/amount?blockchain_address=" + own->BlockchainAddress());
  JsonValue amount = Json(r);
  EXPECT_EQ(MemberKeys(amount), (std::vector<std::string>{"message", "amount", "amount_units"}));
  EXPECT_EQ(IntMember(amount, "amount_units"), reward);
  // The same balance appears twice: as an integer in units and as the formatted decimal text.
  EXPECT_EQ(StringMember(amount, "amount"), FormatVARNAK(reward));
  EXPECT_EQ(node->WalletRequest("POST", "/wallet/amount").code, 400);

  // "/wallet/send": refusals before the node, then a payment to the HD
  // wallet of the mnemonic written in capitals.
  std::string capitals = kMnemonic;
  std::transform(capitals.begin(), capitals.end(), capitals.begin(), ::toupper);
  const std::string capsAddress = NewHDWalletFromMnemonic(capitals)->BlockchainAddress();
  const std::string plainAddress = NewHDWalletFromMnemonic(kMnemonic)->BlockchainAddress();
  // If the two addresses were equal, the sender checks further down could not tell a normalised
  // mnemonic from one used as sent.
  ASSERT_NE(capsAddress, plainAddress);
  struct SendCase {
    std::string body;
    int status;
    const char* answer;
  } sends[] = {
      {R"({"recipient":")" + capsAddress + R"(","value":"0"})", 400, R"({"message":"invalid amount"})"},
      {R"({"recipient":")" + capsAddress + R"(","value":"abc"})", 400, R"({"message":"invalid amount"})"},
      {R"({"recipient":"1NotAnAddress","value":"1"})", 400, R"({"message":"invalid recipient"})"},
      {R"({"value":"1"})", 400, R"({"message":"fail"})"},
      {R"({"recipient":")" + capsAddress + R"(","value":"2"})", 200, R"({"message":"success"})"},
  };
  // The one valid payment comes last. The four before it are refused and must leave nothing
  // behind, which the pool length of 1 after the loop confirms.
  for (const auto& c : sends) {
    SCOPED_TRACE(c.body);
    r = node->WalletRequest("POST", "/wallet/send", c.body);
    EXPECT_EQ(r.code, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(IntMember(status(), "pool_length"), 1);
  // Mining moves the payment from the pool into the chain. That funds the capitals wallet and
  // empties the pool, so the next payment is the single entry expected there.
  MineOne(*node);
  // The recipient gets the full 2 coins; a fee, if there is one, is not taken out of the value.
  EXPECT_EQ(BalanceUnits(*node, capsAddress), 2 * UNITS_PER_VARNAK);

  // "/transaction/hd" with the capitals signs as that other address.
  r = node->WalletRequest("POST", "/transaction/hd",
                          R"({"mnemonic":")" + capitals + R"(","recipient_blockchain_address":")" + plainAddress +
                              R"(","value":"0.5"})");
  EXPECT_EQ(r.body, R"({"message":"success"})");
  JsonValue pool = Json(node->Get("/transactions"));
  ASSERT_TRUE(pool.Find("transactions") != nullptr);
  ASSERT_EQ(pool.Find("transactions")->items.size(), 1u);
  // The sender shows which seed signed: the address of the capitals, not of the normalised
  // mnemonic.
  EXPECT_EQ(StringMember(pool.Find("transactions")->items[0], "sender_blockchain_address"), capsAddress);
  // Unfunded (the normalised wallet owns nothing yet): the node refuses.
  r = node->WalletRequest("POST", "/transaction/hd",
                          R"({"mnemonic":")" + std::string(kMnemonic) + R"(","recipient_blockchain_address":")" +
                              capsAddress + R"(","value":"1"})");
  EXPECT_EQ(r.body, R"({"message":"fail"})");
  r = node->WalletRequest("POST", "/transaction/hd",
                          R"({"mnemonic":")" + capitals + R"(","recipient_blockchain_address":"x","value":"1"})");
  EXPECT_EQ(r.body, R"({"message":"invalid recipient"})");

  // "/transaction" with the node's keys succeeds; a private key that does not
  // belong to the public key is refused by the node.
  auto single = [&](const std::string& privateKey, const std::string& value) {
    return node->WalletRequest(
        "POST", "/transaction",
        R"({"sender_private_key":")" + privateKey + R"(","sender_blockchain_address":")" + own->BlockchainAddress() +
            R"(","recipient_blockchain_address":")" + plainAddress + R"(","sender_public_key":")" +
            own->PublicKeyStr() + R"(","value":")" + value + "\"}");
  };
  EXPECT_EQ(single(own->PrivateKeyStr(), "1").body, R"({"message":"success"})");
  // The signature is made with a fresh key but sent with the node wallet's public key, so it does
  // not verify.
  EXPECT_EQ(single(NewWallet().PrivateKeyStr(), "1").body, R"({"message":"fail"})");
  EXPECT_EQ(single(own->PrivateKeyStr(), "abc").body, R"({"message":"fail"})");
  EXPECT_EQ(node->WalletRequest("POST", "/transaction", R"({"value":"1"})").body, R"({"message":"fail"})");
  // Two payments wait: the 0.5 from the capitals wallet and the first one signed with the node's
  // keys. The five refused requests in between and after added nothing.
  EXPECT_EQ(IntMember(status(), "pool_length"), 2);

  const std::string log = node->LogText();
  // 23 characters are the first three words in capitals: 3 * 7 letters and 2 blanks.
  EXPECT_EQ(log.find(capitals.substr(0, 23)), std::string::npos);
  EXPECT_EQ(log.find(own->PrivateKeyStr()), std::string::npos);
}

TEST_F(WalletServerTest, ForwardingReachesTheNodeApi) {
  auto node = StartWalletNode();
  ASSERT_TRUE(node);
  std::optional<HDWallet> own = node->NodeWallet();
  ASSERT_TRUE(own);

  HttpClientResponse r = node->WalletRequest("GET", "/blockchain");
  EXPECT_EQ(r.code, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/blockchain/");
  // With the prefix removed, "/" is left for the node, so this 404 and its text are the node's own
  // answer passed back, not the wallet page that other unknown paths get.
  r = node->WalletRequest("GET", "/blockchain/");
  EXPECT_EQ(r.code, 404);  // the node API has no "/"
  EXPECT_EQ(r.body, "404 page not found\n");

  // The query is forwarded but does not change the node's answer, so the body can be compared with
  // a direct request. In the log line the left side lacks the query and the forwarded URL has it.
  r = node->WalletRequest("GET", "/blockchain/block/latest?x=1");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, node->Get("/block/latest").body);
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));  // no node header comes back
  EXPECT_TRUE(node->WaitForLogPrefix({"Proxy istek: /blockchain/block/latest -> http://localhost:" +
                                      std::to_string(node->apiPort()) + "/block/latest?x=1 (Method: GET)"},
                                     std::chrono::seconds(5)));

  const std::string address = NewAddress();
  // A query the node does use: the fresh address must arrive intact, and as it was never paid its
  // balance is 0.
  r = node->WalletRequest("GET", "/blockchain/amount?blockchain_address=" + address);
  EXPECT_EQ(IntMember(Json(r), "amount_units"), 0);

  // The node token travels through to the guarded mining routes.
  auto guarded = StartWalletNode({{"VARNAK_NODE_TOKEN", "node-secret"}});
  ASSERT_TRUE(guarded);
  // This node has no wallet token and the request has no Origin, so the wallet guard lets it pass.
  // The 403 therefore comes from the node's own check.
  EXPECT_EQ(guarded->WalletRequest("GET", "/blockchain/mine/status").code, 403);
  EXPECT_EQ(guarded->WalletRequest("GET", "/blockchain/mine/status", {}, Headers({{"X-Varnak-Node-Token", "node-secret"}}))
                .code,
            200);

  // A body goes through unchanged: the node's 201 and its body, then its 400.
  MineOne(*node);
  TransactionRequest tx = SignedRequest(*own, address, 1000);
  // The request is signed here in the test and goes through as it is; a changed signed field would
  // break the signature. "/wallet/send" answers a success with 200, while this route hands back
  // the node's 201.
  r = node->WalletRequest("POST", "/blockchain/transactions", tx.MarshalJSON());
  EXPECT_EQ(r.code, 201);
  EXPECT_EQ(r.body, R"({"message":"success"})");
  r = node->WalletRequest("POST", "/blockchain/transactions", "{not json");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.body, R"({"message":"fail"})");
  // Read directly from the node: the signed payment is in the pool and the malformed body added
  // nothing.
  EXPECT_EQ(IntMember(Json(node->Get("/status")), "pool_length"), 1);
}

}  // namespace
}  // namespace varnak::e2e
