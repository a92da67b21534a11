// The wallet server in process: the Origin reading of the guard, the
// forwarding route's target, header and body handling proved against a
// listener that records the exact bytes it receives, the page from a
// templates folder, the asset route, and the payment route with the node
// unreachable.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "net/http_client.h"
#include "support/raw_connection.h"
#include "wallet/hd_wallet.h"
#include "walletserver/wallet_server.h"

namespace varnak {
namespace {

using testing::RawConnection;

// A stand-in for the node API that records every request's bytes exactly as
// they arrived and answers each with a fixed reply.
class RecordingGateway {
 public:
  // The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
  // back. If a call fails, port_ stays 0 and no thread starts, which is why tests assert a
  // non-zero port first.
  explicit RecordingGateway(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // Stored before the thread starts and not changed afterwards, so port() needs no lock. The
    // socket is already listening here, so a client that connects before Loop first polls waits in
    // the backlog.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: raise the flag, wait for Loop to leave, then close. Closing first would let
  // Loop poll a descriptor number that may already belong to something else. An idle Loop sees the
  // flag within about 50 ms.
  ~RecordingGateway() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can go on reading it while Loop appends further
  // requests.
  std::vector<std::string> Requests() const {
    MutexLock lock(&mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time and one request on each: read until complete, record, reply,
  // close. Since connections are not reused, the number of recorded entries equals the number of
  // connections accepted.
  void Loop() {
    // Bounded: polls in short steps until the test ends.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout (0) and an error (-1) both go back to the stop_ test.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that goes silent for ten seconds makes recv fail. The read loop then ends, and
      // the bytes that did arrive are still recorded.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[65536];
      // npos is the largest size_t and means the total is not known yet, so reading goes on until
      // the end of the header block sets a real length.
      size_t want = std::string::npos;
      while (in.size() < want) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // Searches all bytes gathered so far, because the blank line may be split between two recv
        // calls.
        const size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t length = 0;
          std::string lower;
          for (char ch : in.substr(0, end)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
          // The name is matched in a lower-cased copy, since header names ignore case. 17 is the
          // length of "\r\ncontent-length:"; strtoull skips the space after it and stops at the
          // first non-digit. Without the field the length stays 0, and the request is complete at
          // its blank line.
          if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
            length = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
          // The head, the four bytes of the blank line, then the body. With the head ending at
          // offset 100 and a length of 43, reading stops at 147 bytes.
          want = end + 4 + length;
        }
      }
      {
        // Recorded before the reply is sent. A test that has received the forwarded answer can
        // therefore rely on finding its request in Requests() without waiting.
        MutexLock lock(&mu_);
        requests_.push_back(in);
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable because Requests() is const and still has to lock it.
  mutable Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
};

// The status, the extra header and the content type are unusual on purpose, so a test can tell
// which parts of the node's answer come back to the client. Content-Length must match the body:
// {"message":"success"} is 21 bytes.
constexpr char kNodeReply[] =
    "HTTP/1.1 201 Created\r\nX-Node-Header: from-node\r\nContent-Type: application/x-node\r\n"
    "Content-Length: 21\r\nConnection: close\r\n\r\n{\"message\":\"success\"}";

// Port 0 lets the system choose, so callers ask ListeningPort() for the real one. A failed start
// is reported with EXPECT, because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<WalletServer> StartServer(const std::string& gateway) {
  auto s = WalletServer::NewWalletServer(0, gateway);
  Status st = s->Start();
  EXPECT_TRUE(st.ok()) << st.message();
  return s;
}

// The request line and header block a recorded request starts with.
std::string HeadOf(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 2); }

TEST(WalletServerOrigin, HostAndPortAsWritten) {
  // A host of nullopt means the origin is rejected. Accepted ones keep their letter case and port
  // but lose user info and path. The rejected rows lack a scheme or a host, have a port that is
  // not all digits, contain a line break, or start the scheme with a digit.
  struct Case {
    const char* origin;
    std::optional<std::string> host;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://localhost:8080", "localhost:8080"},
      {"http://LocalHost:8080/some/path", "LocalHost:8080"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"https://user@example.test:443", "example.test:443"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"null", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"http://", std::nullopt},
      {"http://127.0.0.1:80a", std::nullopt},
      {"http://127.0.0.1:8080\r\nX: y", std::nullopt},
      {"1http://127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(OriginHost(c.origin), c.host);
  }
}

TEST(WalletServerProxy, TargetKeepsEveryDecodedByteInsideThePath) {
  using namespace std::string_literals;
  // decodedPath is a std::string so that the row with a NUL byte keeps its full length; its
  // literal carries the s suffix, since a plain C string would end at the NUL.
  struct Case {
    std::string decodedPath;
    const char* query;
    const char* target;
  } cases[] = {
      {"/blockchain/", "", "http://localhost:5001/"},
      {"/blockchain/chain", "x=1", "http://localhost:5001/chain?x=1"},
      {"/blockchain/a\r\nX-Injected: yes", "", "http://localhost:5001/a%0D%0AX-Injected:%20yes"},
      {"/blockchain/a b", "", "http://localhost:5001/a%20b"},
      {"/blockchain/a?b", "", "http://localhost:5001/a%3Fb"},
      {"/blockchain/a#b", "", "http://localhost:5001/a%23b"},
      {"/blockchain/a\0b"s, "", "http://localhost:5001/a%00b"},
      {"/blockchain/100%", "", "http://localhost:5001/100%25"},
      {"/blockchain/@evil.test/x", "", "http://localhost:5001/@evil.test/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The /blockchain prefix gives way to the gateway, and the decoded path is escaped again.
    // "/blockchain/a?b" becomes "/a%3Fb": a bare question mark would turn the rest into a query.
    // The query is appended as written, and an empty one adds no question mark.
    EXPECT_EQ(ProxyTarget("http://localhost:5001", c.decodedPath, c.query), c.target);
    // The client sends to the gateway's host whatever the path holds.
    HttpUrl url;
    ASSERT_TRUE(ParseHttpUrl(c.target, &url).ok());
    EXPECT_EQ(url.hostHeader, "localhost:5001");
  }
}

TEST(WalletServerProxy, QueriesThatCouldBreakTheRequestAreNotForwardable) {
  EXPECT_TRUE(ForwardableQuery(""));
  EXPECT_TRUE(ForwardableQuery("blockchain_address=1abc&x=%20%23"));
  // The query is forwarded without re-escaping, so raw spaces, line breaks, '#', tabs, DEL and NUL
  // have to be refused here. The last row passes its length, 3, because the string would otherwise
  // end before the NUL.
  for (std::string bad : {std::string("a=b c"), std::string("a=b\r\nX: y"), std::string("a=b#frag"),
                          std::string("a=\x7f"), std::string("a=\t"), std::string("a=\0", 3)}) {
    EXPECT_FALSE(ForwardableQuery(bad)) << Quote(bad);
  }
}

TEST(WalletServerProxy, HopByHopHeadersAreRecognised) {
  // The mixed spellings show that case is ignored. Host and Content-Length belong to the list
  // because the forwarded request carries its own.
  for (const char* name : {"Connection", "keep-alive", "Proxy-Authorization", "proxy-connection", "TE", "Trailer",
                           "Transfer-Encoding", "Upgrade", "host", "Content-Length"}) {
    EXPECT_TRUE(IsHopByHopHeader(name)) << name;
  }
  // Names are compared whole: "Proxy" passes although two listed names begin with it. The token
  // headers have to pass too, or the node would not receive them.
  for (const char* name : {"X-Varnak-Token", "X-Varnak-Node-Token", "Content-Type", "Accept", "Proxy"}) {
    EXPECT_FALSE(IsHopByHopHeader(name)) << name;
  }
}

// Escaped bytes in the path reach the node as escapes inside the one request
// line: no header is added, the request is not split, the host stays.
TEST(WalletServerProxy, EscapedControlBytesInThePathCannotInjectOrRedirect) {
  // Declared before the server and so destroyed after it: the gateway is still listening while the
  // server shuts down.
  RecordingGateway gateway(kNodeReply);
  ASSERT_NE(gateway.port(), 0);
  auto server = StartServer(gateway.Url());
  const std::string host = "127.0.0.1:" + std::to_string(gateway.port());
  // rawPath goes on the wire as written; forwardedTarget is what the gateway must see. In the
  // path, %0d comes back as %0D because it is decoded and escaped again. In the query it stays
  // %0d, because that part is passed on untouched.
  struct Case {
    const char* rawPath;
    const char* forwardedTarget;
  } cases[] = {
      {"/blockchain/x%0d%0aX-Injected:%20yes", "/x%0D%0AX-Injected:%20yes"},
      {"/blockchain/x%0d%0a%0d%0aGET%20/mine%20HTTP/1.1", "/x%0D%0A%0D%0AGET%20/mine%20HTTP/1.1"},
      {"/blockchain/a%20HTTP/1.1%0d%0aHost:%20evil.test", "/a%20HTTP/1.1%0D%0AHost:%20evil.test"},
      {"/blockchain/mine%3fx=1", "/mine%3Fx=1"},
      {"/blockchain/mine%23frag", "/mine%23frag"},
      {"/blockchain/a%00b", "/a%00b"},
      {"/blockchain/chain?x=1&y=%0d%0a", "/chain?x=1&y=%0d%0a"},
  };
  // One gateway serves all rows and its list keeps growing. Expecting seen + 1 entries after a row
  // shows that the row caused exactly one request.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawPath);
    // A raw connection sends the row's bytes as they stand, with no URL handling by a client in
    // between.
    RawConnection conn(server->ListeningPort());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(std::string("GET ") + c.rawPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto answer = conn.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"message":"success"})");
    // None of the node's own headers comes back.
    EXPECT_FALSE(answer->Field("X-Node-Header").has_value());
    // Compares optionals, so a missing Content-Type passes as well as a different one.
    EXPECT_NE(answer->Field("Content-Type"), std::optional<std::string>("application/x-node"));

    auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    const std::string& got = requests[seen++];
    const std::string head = HeadOf(got);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string("GET ") + c.forwardedTarget + " HTTP/1.1");
    // Exactly one Host, the gateway's; nothing injected; no second request.
    EXPECT_NE(head.find("\r\nHost: " + host + "\r\n"), std::string::npos) << head;
    // The forwarded target may contain this name, but there " HTTP/1.1" follows it. Directly
    // before a line break it could only be the end of a header line.
    EXPECT_EQ(head.find("evil.test\r\n"), std::string::npos) << head;
    // The leading line break limits the match to the start of a header line; the escaped text
    // inside the request line does not count.
    EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
    // HeadOf keeps the line break of the last header, so two more bytes complete the blank line.
    // Any greater size would mean a body or a second request behind it.
    EXPECT_EQ(got.size(), head.size() + 2) << Quote(got);
  }
}

TEST(WalletServerProxy, HeadersAndBodyAreForwardedWithoutHopByHopFields) {
  RecordingGateway gateway(kNodeReply);
  ASSERT_NE(gateway.port(), 0);
  auto server = StartServer(gateway.Url());
  const std::string body = R"({"sender_blockchain_address":"a","value":1})";
  RawConnection conn(server->ListeningPort());
  ASSERT_TRUE(conn.connected());
  // X-Hop is not a standard connection header; it has to be dropped because the Connection field
  // names it. The two X-Multi lines check that a repeated field survives.
  ASSERT_TRUE(conn.Send("POST /blockchain/transactions?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nX-Varnak-Node-Token: nt\r\nX-Multi: one\r\nX-Multi: two\r\n"
                        "Keep-Alive: timeout=5\r\nProxy-Authorization: Basic eA==\r\nX-Hop: 1\r\n"
                        "Upgrade: websocket\r\nTE: trailers\r\nConnection: close, X-Hop\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto answer = conn.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 201);
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string head = HeadOf(requests[0]);
  EXPECT_TRUE(head.starts_with("POST /transactions?x=1 HTTP/1.1\r\n")) << head;
  // With a line break on both sides, a match needs the complete line with its exact value, so the
  // X-Multi values must stay on separate lines.
  for (const char* kept : {"\r\nContent-Type: application/json\r\n", "\r\nX-Varnak-Node-Token: nt\r\n",
                           "\r\nX-Multi: one\r\n", "\r\nX-Multi: two\r\n"}) {
    EXPECT_NE(head.find(kept), std::string::npos) << kept << " in " << head;
  }
  // Bare names, so an occurrence anywhere in the head fails the test, whatever value it has.
  for (const char* dropped : {"Keep-Alive", "Proxy-Authorization", "X-Hop", "Upgrade", "TE:", "Connection"}) {
    EXPECT_EQ(head.find(dropped), std::string::npos) << dropped << " in " << head;
  }
  // Skips the blank line after the head; the rest must equal the posted body byte for byte.
  EXPECT_EQ(requests[0].substr(head.size() + 2), body);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST(WalletServerProxy, UnreachableNodeIs503AndOversizedBodyIsNotForwarded) {
  auto server = StartServer("http://127.0.0.1:" + std::to_string(testing::UnusedPort()));
  HttpClientOptions o;
  // With no redirects followed, the code seen below is the server's own first answer.
  o.maxRedirects = 0;
  HttpClient client(o);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->ListeningPort());
  ScopedLogCapture log;
  HttpClientResponse r = client.Get(base + "/blockchain/chain");
  // ok() tells whether the exchange completed, not whether the status was a success: a 503 still
  // passes here.
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "Blockchain sunucusuna erişilemiyor\n");
  EXPECT_EQ(log.Count("Proxy istek: /blockchain/chain -> " + server->Gateway() + "/chain (Method: GET)"), 1u);
  EXPECT_EQ(log.Count("Blockchain sunucusuna erişilemiyor: "), 1u);

  // A query byte that could end the URL is refused before anything is sent.
  HttpRequest bad;
  // The handler is called directly, without a socket. The node is unreachable, so a query that got
  // through would give 503; a 400 shows that the check came first.
  bad.method = "GET";
  bad.path = "/blockchain/chain";
  bad.query = "x=\x7f";
  EXPECT_EQ(server->BlockchainProxy(bad).status, 400);

  // A gateway that does answer is needed here: its empty request list then proves a refusal and
  // not an outage.
  RecordingGateway gateway(kNodeReply);
  auto forwarding = StartServer(gateway.Url());
  // One byte over the limit, the smallest body that has to be refused.
  const std::string big(SMALL_BODY_LIMIT + 1, 'x');
  r = client.Post("http://127.0.0.1:" + std::to_string(forwarding->ListeningPort()) + "/blockchain/transactions", big,
                  "application/json");
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, 413);
  EXPECT_TRUE(gateway.Requests().empty());
}

TEST(WalletServerRoutes, LocalSendWithTheNodeDownIs502AndLogged) {
  auto server = WalletServer::NewWalletServer(0, "http://127.0.0.1:" + std::to_string(testing::UnusedPort()));
  std::optional<HDWallet> hd = NewHDWallet();
  ASSERT_TRUE(hd);
  server->SetLocalWallet(std::make_shared<const HDWallet>(*hd));
  ASSERT_TRUE(server->Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->ListeningPort());
  // A real address, so the request is not turned down for its recipient before the node is
  // contacted.
  const std::string recipient = NewWallet().BlockchainAddress();
  ScopedLogCapture log;
  HttpClientResponse r =
      HttpClient().Post(base + "/wallet/send", R"({"recipient":")" + recipient + R"(","value":"1"})", "application/json");
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, 502);
  EXPECT_EQ(r.body, R"({"message":"fail"})");
  EXPECT_EQ(log.Count("ERROR: node'a iletilemedi: "), 1u);
  // The single-key route reports the same outage in its body with 200.
  const varnak::Wallet w = NewWallet();
  // Keys and address all come from the same wallet, so the failure reported can be put down to the
  // node and not to mismatched fields.
  r = HttpClient().Post(base + "/transaction",
                        R"({"sender_private_key":")" + w.PrivateKeyStr() + R"(","sender_blockchain_address":")" +
                            w.BlockchainAddress() + R"(","recipient_blockchain_address":")" + recipient +
                            R"(","sender_public_key":")" + w.PublicKeyStr() + R"(","value":"1"})",
                        "application/json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"message":"fail"})");
}

class TemplatesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("varnak-templates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TemplatesDir, IndexHtmlInTheFolderReplacesThePageAndHonoursARange) {
  const std::string page = "<!doctype html><title>custom page</title>";
  // The stream is a temporary, destroyed at the end of this statement, so the page is flushed and
  // closed before the server can read it.
  std::ofstream(dir_ / "index.html") << page;
  auto server = WalletServer::NewWalletServer(0, "http://127.0.0.1:1");
  server->SetTemplatesDir(dir_.string());
  ASSERT_TRUE(server->Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->ListeningPort());
  for (const char* path : {"/", "/chain", "/anything/else"}) {
    HttpClientResponse r = HttpClient().Get(base + path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.code, 200) << path;
    EXPECT_EQ(r.body, page) << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
  HttpHeaders range;
  // Both ends of a byte range are inclusive: 2-8 is seven bytes, "doctype" in this page, hence
  // substr(2, 7).
  range.Set("Range", "bytes=2-8");
  HttpClientResponse part = HttpClient().Do("GET", base + "/", range, "");
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, page.substr(2, 7));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 2-8/" + std::to_string(page.size()));
  // Without a start, the number counts from the end: the last five bytes, "itle>".
  range.Set("Range", "bytes=-5");
  part = HttpClient().Do("GET", base + "/", range, "");
  EXPECT_EQ(part.body, page.substr(page.size() - 5));
  // The start lies beyond the 41 bytes of the page, so no part of it can be served.
  range.Set("Range", "bytes=9999-");
  part = HttpClient().Do("GET", base + "/", range, "");
  EXPECT_EQ(part.code, 416);
}

TEST_F(TemplatesDir, AFolderWithoutIndexHtmlLogsAndServesTheBuiltInPage) {
  std::filesystem::create_directories(dir_ / "index.html" / "sub");  // a directory is not a page
  auto server = WalletServer::NewWalletServer(0, "http://127.0.0.1:1");
  server->SetTemplatesDir(dir_.string());
  ASSERT_TRUE(server->Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->ListeningPort());
  ScopedLogCapture log;
  // Two requests give two warnings: the folder is consulted again for each request, and the
  // message is not limited to the first.
  for (int i = 0; i < 2; ++i) {
    HttpClientResponse r = HttpClient().Get(base + "/");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_EQ(log.Count("UYARI: --templates dizininde index.html yok, gömülü arayüz kullanılıyor"), 2u);
}

TEST(WalletServerRoutes, AssetsAnswerOnlyKnownNamesAndReadMethods) {
  auto server = WalletServer::NewWalletServer(0, "http://127.0.0.1:1");
  // The requests below carry no token, so a 403 marks a guarded route, while 404, 405 or 200 show
  // that the guard was not applied.
  server->SetAuthToken("secret-token");
  ASSERT_TRUE(server->Start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->ListeningPort());
  HttpClient client;
  // Public files: the token guard does not apply, an unknown name is 404.
  HttpClientResponse r = client.Get(base + "/assets/no-such-file.js");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.code, 404);
  r = client.Get(base + "/assets/../wallet/info");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.code, 403);  // redirected to /wallet/info by the router, then guarded
  r = client.Post(base + "/assets/jquery.min.js", "", "");
  EXPECT_EQ(r.code, 405);
  EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
  // OPTIONS is answered before the name matters: "x" gets 200 here, where a GET for an unknown
  // name gives 404.
  r = client.Do("OPTIONS", base + "/assets/x", {}, "");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace varnak
