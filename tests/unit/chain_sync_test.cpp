// Cheap chain sync: the "/chain" route's entity-tag, 304 and gzip answers; the
// HTTP client's gzip decoding; and conflict resolution that sends each peer
// the tag of the chain it judged last time, so an unchanged peer costs no
// body, while peers that ignore the headers work as before.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "core/mutex.h"
#include "ledger_fixture.h"
#include "loopback_peer.h"
#include "net/gzip.h"
#include "net/http_negotiation.h"
#include "node/node_api.h"
#include "node/chain_sync.h"

namespace varnak {
namespace {

using testing::Account;

std::string Tag(Blockchain& bc) { return "\"" + bc.TipHash() + "\""; }

HttpRequest ChainRequest(std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = r.path = r.rawPath = "/chain";
  for (const auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

std::string Gunzip(const std::string& body) {
  std::string out;
  Status st = GzipDecompress(body, LARGE_BODY_LIMIT, &out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

class ChainSyncTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();

  std::shared_ptr<Blockchain> Mined(const std::string& miner, int blocks) {
    auto bc = testing::NewLedger(miner);
    testing::MineBlocks(*bc, blocks);
    return bc;
  }
  static HttpHandler Api(std::shared_ptr<Blockchain> bc) {
    NodeApiContext ctx;
    ctx.blockchain = std::move(bc);
    return NewNodeApiHandler(ctx);
  }
};

// --- The "/chain" route -------------------------------------------------------

TEST_F(ChainSyncTest, ChainAnswerCarriesTheTipAsItsTag) {
  auto bc = Mined(alice.address, 2);
  HttpHandler api = Api(bc);
  HttpResponse r = api(ChainRequest());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bc->ChainJSON());
  EXPECT_EQ(r.headers.Get("ETag"), Tag(*bc));
  EXPECT_EQ(r.headers.Get("ETag"), "\"" + bc->GetBlocks().back()->HashStr() + "\"");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(r.headers.Has("Content-Encoding"));
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*") << "other wrappers unchanged";
}

struct ConditionCase {
  const char* name;
  std::string value;  // "TAG" stands for the current tag
  bool notModified;
};

class ChainConditionTest : public ChainSyncTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(ChainConditionTest, MatchingTagGets304WithoutBody) {
  auto bc = Mined(alice.address, 1);
  std::string value = GetParam().value;
  const std::string tag = Tag(*bc);
  if (size_t at = value.find("TAG"); at != std::string::npos) value.replace(at, 3, tag);
  HttpResponse r = Api(bc)(ChainRequest({{"If-None-Match", value}, {"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(r.headers.Get("ETag"), tag);
  if (GetParam().notModified) {
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.headers.Has("Content-Type"));
    EXPECT_FALSE(r.headers.Has("Content-Encoding"));
  } else {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Gunzip(r.body), bc->ChainJSON());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainConditionTest,
    ::testing::Values(ConditionCase{"Same", "TAG", true}, ConditionCase{"Weak", "W/TAG", true},
                      ConditionCase{"InAList", "\"old\", TAG", true}, ConditionCase{"Star", "*", true},
                      ConditionCase{"Other", "\"0000\"", false}, ConditionCase{"Garbage", "TAG junk", false},
                      ConditionCase{"Unquoted", "nothing", false}),
    [](const ::testing::TestParamInfo<ConditionCase>& info) { return std::string(info.param.name); });

TEST_F(ChainSyncTest, GzipOnlyWhenAcceptedAndEqualToTheIdentityBody) {
  auto bc = Mined(alice.address, 30);
  HttpHandler api = Api(bc);
  const std::string identity = api(ChainRequest()).body;
  for (const auto& [value, gzip] : std::vector<std::pair<std::string, bool>>{
           {"gzip", true}, {"br, gzip;q=0.5", true}, {"*", true}, {"gzip;q=0", false}, {"br", false}, {"", false}}) {
    SCOPED_TRACE(value);
    HttpResponse r = api(ChainRequest({{"Accept-Encoding", value}}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("ETag"), Tag(*bc));
    EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
    if (gzip) {
      EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(Gunzip(r.body), identity);
      EXPECT_LT(r.body.size() * 3, identity.size());
    } else {
      EXPECT_FALSE(r.headers.Has("Content-Encoding"));
      EXPECT_EQ(r.body, identity);
    }
  }
}

// Many peers asking for one tip at once get the same bytes; a new block gives
// a new tag and a body with the block.
TEST_F(ChainSyncTest, CompressedBodyFollowsTheTip) {
  auto bc = Mined(alice.address, 3);
  HttpHandler api = Api(bc);
  std::vector<HttpResponse> answers(16);
  std::vector<std::thread> askers;
  for (auto& a : answers) askers.emplace_back([&] { a = api(ChainRequest({{"Accept-Encoding", "gzip"}})); });
  for (auto& t : askers) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.body, answers[0].body);
    EXPECT_EQ(a.headers.Get("ETag"), Tag(*bc));
  }
  testing::MineBlocks(*bc, 1);
  HttpResponse next = api(ChainRequest({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(next.headers.Get("ETag"), Tag(*bc));
  EXPECT_NE(next.headers.Get("ETag"), answers[0].headers.Get("ETag"));
  EXPECT_EQ(Gunzip(next.body), bc->ChainJSON());
}

// Over a real connection: HEAD answers like GET without the body; 304 has no
// body; the client decodes gzip only when it asked for it.
TEST_F(ChainSyncTest, OverTheWire) {
  auto bc = Mined(alice.address, 5);
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  peer.On("/chain", Api(bc));
  HttpClient client;
  const std::string url = "http://" + peer.Address() + "/chain";
  HttpClientResponse get = client.Get(url);
  ASSERT_TRUE(get.ok()) << get.status.message();
  EXPECT_EQ(get.body, bc->ChainJSON());

  HttpClientRequest head;
  head.method = "HEAD";
  head.url = url;
  HttpClientResponse h = client.Do(head);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.headers.Get("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(h.headers.Get("ETag"), get.headers.Get("ETag"));

  HttpClientRequest conditional;
  conditional.url = url;
  conditional.headers.Set("If-None-Match", get.headers.Get("ETag"));
  HttpClientResponse nm = client.Do(conditional);
  ASSERT_TRUE(nm.ok());
  EXPECT_EQ(nm.code, 304);
  EXPECT_EQ(nm.body, "");
  EXPECT_FALSE(nm.headers.Has("Content-Length"));

  HttpClientRequest asked;
  asked.url = url;
  asked.acceptGzip = true;
  HttpClientResponse gz = client.Do(asked);
  ASSERT_TRUE(gz.ok()) << gz.status.message();
  EXPECT_EQ(gz.body, get.body) << "decoded";
  EXPECT_FALSE(gz.headers.Has("Content-Encoding"));

  // Not asked: a gzip answer (here forced by the caller's own header) is left alone.
  HttpClientRequest raw;
  raw.url = url;
  raw.headers.Set("Accept-Encoding", "gzip");
  HttpClientResponse left = client.Do(raw);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(left.body), get.body);
}

TEST_F(ChainSyncTest, ClientRefusesAGzipBomb) {
  std::string bomb;
  ASSERT_TRUE(GzipCompress(std::string(8u << 20, '{'), &bomb, 9).ok());
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  peer.On("/chain", [&](const HttpRequest&) {
    HttpResponse r = testing::TextAnswer(200, bomb);
    r.headers.Set("Content-Encoding", "gzip");
    return r;
  });
  HttpClientOptions o;
  o.maxBodyBytes = 1u << 20;
  HttpClientRequest req;
  req.url = "http://" + peer.Address() + "/chain";
  req.acceptGzip = true;
  HttpClientResponse r = HttpClient(o).Do(req);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.message(), "Get \"" + req.url + "\": gzip body longer than 1048576 bytes");
}

// --- Conflict resolution -------------------------------------------------------

// The ledger's requester as node assembly makes it, counting what each
// "/chain" exchange brought.
struct CountingRequester {
  struct Seen {
    std::string ifNoneMatch;
    int code = 0;
    size_t bodyBytes = 0;
  };
  Mutex mu;
  std::vector<Seen> chains GUARDED_BY(mu);
  HttpCallRequester inner = NewHttpCallRequester(std::chrono::seconds(10));

  HttpCallRequester Requester() {
    return [this](const HttpCall& c) {
      HttpReply r = inner(c);
      if (c.url.ends_with("/chain")) {
        MutexLock lock(&mu);
        chains.push_back({c.headers.Get("If-None-Match"), r.code, r.body.size()});
      }
      return r;
    };
  }
  Seen Last() {
    MutexLock lock(&mu);
    return chains.empty() ? Seen{} : chains.back();
  }
  std::vector<Seen> All() {
    MutexLock lock(&mu);
    return chains;
  }
};

class MutablePeers : public PeerProvider {
 public:
  explicit MutablePeers(std::vector<std::string> peers) : peers_(std::move(peers)) {}
  std::vector<std::string> GetActiveNodes() override {
    MutexLock lock(&mu_);
    return peers_;
  }
  void Set(std::vector<std::string> peers) {
    MutexLock lock(&mu_);
    peers_ = std::move(peers);
  }

 private:
  Mutex mu_;
  std::vector<std::string> peers_ GUARDED_BY(mu_);
};

TEST_F(ChainSyncTest, UnchangedPeerAnswers304AndAChangedOneIsFetchedAgain) {
  auto node = Mined(alice.address, 1);
  auto remote = Mined(bob.address, 3);
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  std::atomic<int> gzipAnswers{0};
  HttpHandler api = Api(remote);
  peer.On("/chain", [&](const HttpRequest& req) {
    HttpResponse r = api(req);
    if (r.headers.Get("Content-Encoding") == "gzip") ++gzipAnswers;
    return r;
  });
  CountingRequester counter;
  auto peers = std::make_shared<MutablePeers>(std::vector<std::string>{peer.Address()});
  ChainSync nodeSync(node, peers, counter.Requester());

  EXPECT_TRUE(nodeSync.ResolveConflicts());
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_EQ(counter.Last().code, 200);
  EXPECT_EQ(counter.Last().ifNoneMatch, "");
  EXPECT_EQ(gzipAnswers.load(), 1) << "the chain came gzip-coded";

  {
    ScopedLogCapture log;
    EXPECT_FALSE(nodeSync.ResolveConflicts());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Resolve conflicts: zincir korundu"});
  }
  EXPECT_EQ(counter.Last().ifNoneMatch, Tag(*remote));
  EXPECT_EQ(counter.Last().code, 304);
  EXPECT_EQ(counter.Last().bodyBytes, 0u);

  testing::MineBlocks(*remote, 1);
  EXPECT_TRUE(nodeSync.ResolveConflicts());
  EXPECT_EQ(counter.Last().code, 200);
  EXPECT_EQ(node->TipHash(), remote->TipHash());

  // Our chain grows past the peer's: the peer's is still the one judged.
  testing::MineBlocks(*node, 2);
  EXPECT_FALSE(nodeSync.ResolveConflicts());
  EXPECT_EQ(counter.Last().code, 304);
  // The peer forks off with less work: fetched once, found not better, and
  // remembered (our chain only gets better).
  testing::MineBlocks(*remote, 1);
  EXPECT_FALSE(nodeSync.ResolveConflicts());
  EXPECT_EQ(counter.Last().code, 200);
  EXPECT_FALSE(nodeSync.ResolveConflicts());
  EXPECT_EQ(counter.Last().code, 304);

  // A peer no longer listed is forgotten.
  EXPECT_EQ(nodeSync.RememberedPeerTagsForTest(), 1u);
  peers->Set({});
  nodeSync.ResolveConflicts();
  EXPECT_EQ(nodeSync.RememberedPeerTagsForTest(), 0u);
}

// A chain refused as invalid is fetched whole every time; a peer without tags
// (one that ignores the headers) works as before.
TEST_F(ChainSyncTest, InvalidOrUntaggedChainsAreFetchedWhole) {
  auto node = Mined(alice.address, 1);
  auto remote = Mined(bob.address, 3);
  std::string forged = remote->ChainJSON();
  // The tip no longer links to its predecessor.
  const size_t link = forged.rfind("\"previous_hash\":\"");
  ASSERT_NE(link, std::string::npos);
  char& digit = forged[link + 17];
  digit = digit == '0' ? '1' : '0';
  testing::LoopbackPeer invalid, untagged;
  ASSERT_TRUE(invalid.listening() && untagged.listening());
  invalid.On("/chain", [&](const HttpRequest&) {
    HttpResponse r = testing::TextAnswer(200, forged);
    r.headers.Set("ETag", "\"forged\"");
    return r;
  });
  untagged.ServeLedger(remote);
  CountingRequester counter;
  auto peers = std::make_shared<testing::StaticPeers>(std::vector<std::string>{invalid.Address(), untagged.Address()});
  ChainSync nodeSync(node, peers, counter.Requester());

  EXPECT_TRUE(nodeSync.ResolveConflicts());
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_FALSE(nodeSync.ResolveConflicts());
  const std::vector<CountingRequester::Seen> chains = counter.All();
  ASSERT_EQ(chains.size(), 4u);
  for (const auto& seen : chains) {
    EXPECT_EQ(seen.code, 200);
    EXPECT_EQ(seen.ifNoneMatch, "");
    EXPECT_GT(seen.bodyBytes, 0u);
  }
  EXPECT_EQ(nodeSync.RememberedPeerTagsForTest(), 0u);
}

// A plain requester (one that cannot send header fields) still resolves.
TEST_F(ChainSyncTest, PlainRequesterWorksAsBefore) {
  auto node = Mined(alice.address, 1);
  auto remote = Mined(bob.address, 3);
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  peer.On("/chain", Api(remote));
  ChainSync nodeSync(node, std::make_shared<testing::StaticPeers>(std::vector<std::string>{peer.Address()}),
                     testing::ClientRequester());
  EXPECT_TRUE(nodeSync.ResolveConflicts());
  EXPECT_FALSE(nodeSync.ResolveConflicts());
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_EQ(peer.Requests("/chain"), 2);
}

// --- Pools -------------------------------------------------------------------

HttpRequest PoolRequest(std::string ifNoneMatch = "") {
  HttpRequest r;
  r.method = "GET";
  r.target = r.path = r.rawPath = "/transactions";
  if (!ifNoneMatch.empty()) r.headers.Add("If-None-Match", ifNoneMatch);
  return r;
}

// The pool answer's tag follows the pool's transactions: the same pool
// answers 304 without a body, any change is a new tag.
TEST_F(ChainSyncTest, PoolAnswerIsTaggedByItsTransactions) {
  auto bc = Mined(alice.address, 1);
  HttpHandler api = Api(bc);
  HttpResponse empty = api(PoolRequest());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"transactions\":null,\"length\":0}");
  const std::string emptyTag = empty.headers.Get("ETag");
  EXPECT_TRUE(ValidEntityTag(emptyTag)) << emptyTag;
  HttpResponse same = api(PoolRequest(emptyTag));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");

  ASSERT_TRUE(bc->AddTypedTransaction(testing::Signed(alice, bob.address, 10, 1)));
  HttpResponse one = api(PoolRequest(emptyTag));
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.headers.Get("ETag"), emptyTag);
  EXPECT_EQ(api(PoolRequest(one.headers.Get("ETag"))).status, 304);
  testing::MineBlocks(*bc, 1);  // the block takes it: the pool is empty again
  EXPECT_EQ(api(PoolRequest(emptyTag)).status, 304);
}

// A peer that missed a relay (it was down, or restarted) gets the
// transaction from the pool of the node that admitted it at its next pass;
// an unchanged pool then costs a 304, and what fails admission stays out.
TEST_F(ChainSyncTest, APeerThatMissedARelayTakesTheTransactionAtTheNextPass) {
  auto remote = Mined(alice.address, 2);
  auto node = testing::NewLedger(bob.address);
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  HttpHandler api = Api(remote);
  std::vector<int> poolCodes;
  Mutex mu;
  peer.On("/chain", api);
  peer.On("/transactions", [&](const HttpRequest& req) {
    HttpResponse r = api(req);
    MutexLock lock(&mu);
    poolCodes.push_back(r.status);
    return r;
  });
  ChainSync nodeSync(node, std::make_shared<testing::StaticPeers>(std::vector<std::string>{peer.Address()}),
                     NewHttpCallRequester(std::chrono::seconds(10)));
  ASSERT_TRUE(nodeSync.ResolveConflicts());  // the chain first: alice's coins
  EXPECT_FALSE(node->TransactionPool());

  // Admitted by the remote node only, as if the relay had not reached us.
  ASSERT_TRUE(remote->AddTypedTransaction(testing::Signed(alice, bob.address, 250, 1)));
  ASSERT_TRUE(remote->AddTypedTransaction(testing::Signed(alice, bob.address, 350, 1)));
  {
    ScopedLogCapture log;
    EXPECT_FALSE(nodeSync.ResolveConflicts());
    EXPECT_TRUE(log.Contains("Havuz eşitlendi: \"" + peer.Address() + "\" kaynağından 2 işlem alındı (0 reddedildi)"))
        << ::testing::PrintToString(log.Lines());
  }
  auto pool = node->TransactionPool();
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->size(), 2u);
  EXPECT_EQ((*pool)[0]->HashStr(), (*remote->TransactionPool())[0]->HashStr());
  EXPECT_EQ((*pool)[1]->HashStr(), (*remote->TransactionPool())[1]->HashStr());

  {
    ScopedLogCapture log;
    EXPECT_FALSE(nodeSync.ResolveConflicts());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Resolve conflicts: zincir korundu"});
  }
  {
    MutexLock lock(&mu);
    EXPECT_EQ(poolCodes, (std::vector<int>{200, 200, 304}));
  }
  // Both mine the same transactions: the node's block holds them once.
  testing::MineBlocks(*node, 1);
  EXPECT_EQ(node->GetBlocks().back()->Transactions().size(), 3u);
}

// What a peer's pool holds is judged like a client's transaction: a forged
// signature, a replay of a confirmed transaction and a body that is not a
// pool are all kept out.
TEST_F(ChainSyncTest, APeersPoolIsJudgedByAdmission) {
  auto node = Mined(alice.address, 1);
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  TxArgs good = testing::Signed(alice, bob.address, 100, 1);
  TxArgs forged = testing::Signed(alice, bob.address, 200, 1);
  forged.value = 201;  // signed for 200
  std::string body;
  peer.On("/transactions", [&](const HttpRequest&) { return testing::TextAnswer(200, body); });
  ChainSync nodeSync(node, std::make_shared<testing::StaticPeers>(std::vector<std::string>{peer.Address()}),
                     testing::ClientRequester());
  body = "{\"transactions\":[" + forged.Record()->MarshalJSON() + "," + good.Record()->MarshalJSON() +
         "],\"length\":2}";
  {
    ScopedLogCapture log;
    nodeSync.PullPeerPool(peer.Address());
    EXPECT_TRUE(log.Contains("kaynağından 1 işlem alındı (1 reddedildi)")) << ::testing::PrintToString(log.Lines());
  }
  ASSERT_TRUE(node->TransactionPool());
  EXPECT_EQ(node->TransactionPool()->size(), 1u);
  EXPECT_EQ(node->TransactionPool()->front()->HashStr(), good.Record()->HashStr());

  // The same again: nothing new, nothing logged.
  {
    ScopedLogCapture log;
    nodeSync.PullPeerPool(peer.Address());
    EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
  }
  body = "{\"transactions\":{\"not\":\"a list\"}}";
  {
    ScopedLogCapture log;
    nodeSync.PullPeerPool(peer.Address());
    EXPECT_TRUE(log.Contains("havuzu çözümlenemedi")) << ::testing::PrintToString(log.Lines());
  }
  EXPECT_EQ(node->TransactionPool()->size(), 1u);
}

}  // namespace
}  // namespace varnak
