// Cheap chain sync between real nodes: a node that judged a peer's chain asks
// for it next time with the chain's entity-tag, and an unchanged peer answers
// 304 without a body. Every byte the peer sends passes a counting relay in the
// test, so the figure is what crossed the wire. Stand-in peers that ignore the
// headers, or always answer gzip, are adopted as before.
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/e2e_support.h"
#include "net/gzip.h"
#include "support/chain_builder.h"
#include "unit/loopback_peer.h"

namespace varnak::e2e {
namespace {

// A TCP relay on 127.0.0.1 in front of a node, counting the bytes the node
// sends back. One thread accepts; each connection is pumped by a thread of its
// own until either side closes or the relay stops (polls are bounded).
class CountingRelay {
 public:
  explicit CountingRelay(uint16_t upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CountingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_ != 0; }
  uint64_t BytesFromUpstream() const { return fromUpstream_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pumps_.emplace_back([this, client] { Pump(client); });
    }
  }

  void Pump(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_);
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[65536];
      bool open = true;
      while (open && !stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n <= 0) {
            open = false;
            break;
          }
          if (i == 1) fromUpstream_ += static_cast<uint64_t>(n);
          const int to = i == 0 ? server : client;
          for (ssize_t sent = 0; sent < n && open;) {
            const ssize_t w = ::write(to, buf + sent, static_cast<size_t>(n - sent));
            if (w <= 0) open = false;
            sent += w > 0 ? w : 0;
          }
        }
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  uint16_t upstream_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> fromUpstream_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched only by the acceptor, then by the destructor after it ends
};

using SyncTest = NodeTest;

// The peer B holds 1,000 blocks; A reaches it only through the relay and
// speaks the whole-chain protocol.
TEST_F(SyncTest, UnchangedPeerCostsNoChainBody) {
  testing::ChainOptions plan;
  plan.rewardAddresses = {NewAddress()};
  plan.blocks = 1000;
  plan.firstTimestamp = NowNanos() - (plan.blocks + 1) * plan.spacingNs;
  NodeOptions ob = Options();
  ob.apiPort = FreePort();
  TempDir dir;
  ob.dataDir = (dir.path() / "b").string();
  ASSERT_TRUE(testing::WriteChainFile(ob.dataDir, ob.apiPort, testing::BuildChain(plan)));
  auto b = StartNode(ob);
  ASSERT_TRUE(b);
  CountingRelay relay(b->apiPort());
  ASSERT_TRUE(relay.listening());
  auto a = StartNode(Options({"-whole-chain-sync", "-peer", relay.Address()}));
  ASSERT_TRUE(a);
  // The start-up pass has ended (a later request must not share it).
  ASSERT_TRUE(StartUpResolutionEnded(*a));
  ASSERT_TRUE(Eventually([&] { return LatestBlock(*a) == LatestBlock(*b); })) << a->LogText();
  const uint64_t firstPass = relay.BytesFromUpstream();
  const size_t identity = b->Get("/chain").body.size();

  // Nothing changed at B: the pass costs three small answers, header fields
  // and no chain (the checkpoint's 404, the chain's and the pool's 304).
  const uint64_t before = relay.BytesFromUpstream();
  HttpClientResponse r = a->Put("/consensus", "");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"message":"fail"})");
  const uint64_t secondPass = relay.BytesFromUpstream() - before;
  EXPECT_LT(secondPass, 1500u) << "no chain body";
  std::printf("[ figure ] 1000-block peer: chain body %zu bytes identity; first pass %llu bytes (gzip); "
              "second pass %llu bytes (before: %zu every pass)\n",
              identity, static_cast<unsigned long long>(firstPass), static_cast<unsigned long long>(secondPass),
              identity);
  EXPECT_LT(firstPass * 3, identity) << "the first pass came gzip-coded";

  // B mines: A fetches the new chain whole and adopts it.
  MineOne(*b);
  const Tip tipB = LatestBlock(*b);
  const uint64_t beforeThird = relay.BytesFromUpstream();
  HttpClientResponse third = a->Put("/consensus", "");
  EXPECT_EQ(third.body, R"({"message":"success"})");
  EXPECT_EQ(LatestBlock(*a), tipB);
  EXPECT_GT(relay.BytesFromUpstream() - beforeThird, 1000u);
  EXPECT_EQ(a->CountLogLines("Zincir değiştirildi (1001 blok)"), 1u) << a->LogText();
}

// Stand-in peers: one that ignores every header (no tag, identity), one that
// answers gzip whatever is asked. A adopts the better of their chains.
TEST_F(SyncTest, PeersThatIgnoreOrForceTheHeadersAreAdopted) {
  testing::ChainOptions plan;
  plan.rewardAddresses = {NewAddress()};
  plan.firstTimestamp = NowNanos() - 20 * plan.spacingNs;
  plan.blocks = 4;
  const std::string shorter = EncodeChainJSON(testing::BuildChain(plan));
  plan.blocks = 6;
  const ChainList longer = testing::BuildChain(plan);
  std::string gz;
  ASSERT_TRUE(GzipCompress(EncodeChainJSON(longer), &gz).ok());
  testing::LoopbackPeer plain, gzipOnly;
  ASSERT_TRUE(plain.listening() && gzipOnly.listening());
  plain.On("/chain", [&](const HttpRequest&) { return testing::TextAnswer(200, shorter); });
  std::atomic<int> askedGzip{0};
  gzipOnly.On("/chain", [&](const HttpRequest& req) {
    if (req.headers.Get("Accept-Encoding") == "gzip") ++askedGzip;
    HttpResponse r = testing::TextAnswer(200, gz);
    r.headers.Set("Content-Encoding", "gzip");
    return r;
  });

  auto a = StartNode(Options({"-peer", plain.Address()}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(FirstResolutionDone(*a));
  EXPECT_EQ(LatestBlock(*a).height, 3) << a->LogText();
  // A second peer is announced to A; the next pass takes its longer chain.
  HttpClientResponse added = a->Post("/peers", "{\"address\":\"" + gzipOnly.Address() + "\"}");
  ASSERT_EQ(added.code, 201);
  HttpClientResponse r = a->Put("/consensus", "");
  EXPECT_EQ(r.body, R"({"message":"success"})") << a->LogText();
  EXPECT_EQ(LatestBlock(*a).hash, longer.back()->HashStr());
  EXPECT_GE(askedGzip.load(), 1);
  EXPECT_EQ(plain.Requests("/chain"), 2) << "the untagged peer is fetched whole each pass";
}

// A node that loads a chain file another program wrote answers "/chain" with
// exactly the encoding of its chain, over the wire, on the first answer (the
// chain encoded, the file's bytes compared) and the later ones (the file's
// bytes for a canonical file, the encoding for one with white space), with
// HEAD's Content-Length, the gzip body, and after a mined block.
TEST_F(SyncTest, ChainAnswerIsTheEncodingWhoeverWroteTheFile) {
  testing::ChainOptions plan;
  plan.rewardAddresses = {NewAddress()};
  plan.blocks = 300;
  plan.firstTimestamp = NowNanos() - (plan.blocks + 1) * plan.spacingNs;
  const ChainList chain = testing::BuildChain(plan);
  const std::string canonical = testing::ChainFileText(chain);
  std::string spaced = canonical;
  for (size_t at = spaced.find("},{\"timestamp\""); at != std::string::npos; at = spaced.find("},{\"timestamp\"", at + 4)) {
    spaced.replace(at, 2, "},\n ");
  }
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{{"canonical", canonical},
                                                                                   {"white space", spaced}}) {
    SCOPED_TRACE(name);
    NodeOptions o = Options();
    o.apiPort = FreePort();
    TempDir dir;
    o.dataDir = (dir.path() / "n").string();
    std::filesystem::create_directories(o.dataDir);
    {
      std::ofstream out(std::filesystem::path(o.dataDir) / ("blockchain_" + std::to_string(o.apiPort) + ".json"),
                        std::ios::binary);
      out << text;
    }
    auto node = StartNode(o);
    ASSERT_TRUE(node);
    const std::string expected = EncodeChainJSON(chain);
    for (int i = 0; i < 3; ++i) {
      HttpClientResponse r = node->Get("/chain");
      ASSERT_TRUE(r.ok()) << r.status.message();
      EXPECT_TRUE(r.body == expected) << "answer " << i << ": " << r.body.size() << " bytes";
      EXPECT_EQ(r.headers.Get("ETag"), "\"" + chain.back()->HashStr() + "\"");
    }
    HttpClientResponse head = node->Request("HEAD", "/chain");
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(expected.size()));
    HttpHeaders gzipHeaders;
    gzipHeaders.Set("Accept-Encoding", "gzip");
    HttpClientResponse gz = node->Request("GET", "/chain", {}, gzipHeaders);
    EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
    std::string decoded;
    ASSERT_TRUE(GzipDecompress(gz.body, LARGE_BODY_LIMIT, &decoded).ok());
    EXPECT_TRUE(decoded == expected);

    MineOne(*node);
    HttpClientResponse after = node->Get("/chain");
    ChainList grown;
    ASSERT_TRUE(DecodeChainJSON(after.body, &grown).ok());
    ASSERT_EQ(grown.size(), chain.size() + 1);
    EXPECT_EQ(grown.back()->HashStr(), LatestBlock(*node).hash);
    EXPECT_TRUE(after.body == EncodeChainJSON(grown)) << "canonical after the append";
    EXPECT_EQ(after.body.substr(0, expected.size() - 2), expected.substr(0, expected.size() - 2));
  }
}

}  // namespace
}  // namespace varnak::e2e
