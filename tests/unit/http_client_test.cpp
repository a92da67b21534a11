// The HTTP client against test servers on 127.0.0.1: methods and bodies,
// status codes, URL forms, refusals before any connection, time limit, body
// cap, redirects, early answers and use from many threads.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "net/http_server.h"
#include "support/raw_connection.h"

namespace varnak {
namespace {

// Drives the HTTP client over real loopback sockets, with a server running in the same process,
// and checks both ends of each exchange. Most tests register a handler per path with On, send a
// request, then compare the returned answer with what Last says arrived. Handlers run on server
// threads while the test thread waits in the client, so state shared between them needs a lock or
// an atomic. A failed exchange shows up in res.status, while any HTTP status code the server chose
// is a success with res.code set.
HttpResponse Answer(int status, std::string body) {
  HttpResponse res;
  res.status = status;
  res.body = std::move(body);
  return res;
}

// A server that records the last request it saw and answers what the test
// chose for the path.
class RecordingServer {
 public:
  // Port 0 lets the kernel pick a free port, which Url reads back through Port(), so tests can run
  // side by side. The callback keeps `this`, so the object must stay where it was built. The check
  // is an EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  RecordingServer() : server_([this](const HttpRequest& req) { return Handle(req); }) {
    Status st = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(st.ok()) << st.message();
  }

  std::string Url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(target);
  }
  uint16_t port() const { return server_.Port(); }

  // A second call for the same path replaces the handler. The lock allows routes to be added while
  // the server is already answering.
  void On(std::string path, std::function<HttpResponse(const HttpRequest&)> fn) {
    MutexLock lock(&mu_);
    routes_[std::move(path)] = std::move(fn);
  }
  // Returns a copy made under the lock, since a server thread may overwrite last_ at any moment.
  // Before the first request it is a default HttpRequest.
  HttpRequest Last() const {
    MutexLock lock(&mu_);
    return last_;
  }
  int Calls() const { return calls_.load(); }

 private:
  // Records the request before answering, so once a client call has returned an answer from here,
  // Last() already shows its request. Routes match on the path alone: "/echo?x=1" finds "/echo".
  HttpResponse Handle(const HttpRequest& req) {
    ++calls_;
    // The handler is copied out and called after the lock is released. A slow handler then does
    // not hold up other requests, and one that calls On or Last does not deadlock.
    std::function<HttpResponse(const HttpRequest&)> fn;
    {
      MutexLock lock(&mu_);
      last_ = req;
      auto it = routes_.find(req.path);
      if (it != routes_.end()) fn = it->second;
    }
    if (!fn) return NotFoundResponse();
    return fn(req);
  }

  // Mutable so that the const Last() can lock it.
  mutable Mutex mu_;
  std::map<std::string, std::function<HttpResponse(const HttpRequest&)>> routes_ GUARDED_BY(mu_);
  HttpRequest last_ GUARDED_BY(mu_);
  std::atomic<int> calls_{0};
  // Declared last so that it is built after, and destroyed before, the mutex, routes and counters
  // that Handle uses from server threads.
  HttpServer server_;
};

TEST(HttpClient, SendsMethodBodyAndHeadersAndReturnsTheAnswer) {
  RecordingServer srv;
  // Only POST answers 201, so the code shows which method arrived. The request's Content-Type
  // travels back in a response header, which tests headers in both directions.
  srv.On("/echo", [](const HttpRequest& req) {
    HttpResponse res = Answer(req.method == "POST" ? 201 : 200, req.method + ":" + req.body);
    res.headers.Set("X-Seen-Type", req.headers.Get("Content-Type"));
    return res;
  });
  HttpClient client;
  struct Case {
    const char* method;
    std::string body;
    std::string contentType;
    int code;
  } cases[] = {
      {"GET", "", "", 200},
      {"POST", "{\"chain\":[]}", "application/json", 201},
      {"PUT", "", "", 200},  // the empty PUT of "/consensus"
      {"PUT", "{\"a\":\"\\u003c\"}", "application/json", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    HttpClientResponse res;
    if (std::string(c.method) == "GET") {
      res = client.Get(srv.Url("/echo?x=1"));
    } else if (std::string(c.method) == "POST") {
      res = client.Post(srv.Url("/echo?x=1"), c.body, c.contentType);
    } else {
      res = client.Put(srv.Url("/echo?x=1"), c.body, c.contentType);
    }
    ASSERT_TRUE(res.ok()) << res.status.message();
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.body, std::string(c.method) + ":" + c.body);
    // Set as "X-Seen-Type" and read in lower case: header names compare without regard to case.
    EXPECT_EQ(res.headers.Get("x-seen-type"), c.contentType);
    HttpRequest seen = srv.Last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.query, "x=1");
    EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(srv.port()));
    // A PUT with an empty body still declares its length, while a GET sends no Content-Length at
    // all.
    EXPECT_EQ(seen.headers.Has("Content-Length"), std::string(c.method) != "GET");
    // An empty content type argument means that the field is left out, not sent empty.
    EXPECT_EQ(seen.headers.Has("Content-Type"), !c.contentType.empty());
  }
}

TEST(HttpClient, EveryStatusCodeIsAnAnswerNotAnError) {
  RecordingServer srv;
  for (int code : {200, 201, 400, 403, 404, 500, 502, 503}) {
    // The code is captured by value because the handler runs long after this loop variable is
    // gone.
    srv.On("/s" + std::to_string(code), [code](const HttpRequest&) { return Answer(code, std::to_string(code)); });
  }
  HttpClient client;
  for (int code : {200, 201, 400, 403, 404, 500, 502, 503}) {
    auto res = client.Get(srv.Url("/s" + std::to_string(code)));
    ASSERT_TRUE(res.ok()) << res.status.message();
    EXPECT_EQ(res.code, code);
    EXPECT_EQ(res.body, std::to_string(code));
  }
  // No handler was registered here, so the answer comes from NotFoundResponse, and even that
  // counts as ok().
  auto missing = client.Get(srv.Url("/nothing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(HttpClient, DoForwardsEveryHeaderValueAndAnyMethod) {
  RecordingServer srv;
  srv.On("/p", [](const HttpRequest& req) { return Answer(200, req.method); });
  HttpClientRequest req;
  req.method = "DELETE";
  req.url = srv.Url("/p");
  // Add keeps earlier values where Set would leave one, so the two X-Multi values must arrive
  // separately and in this order.
  req.headers.Add("X-Varnak-Node-Token", "t1");
  req.headers.Add("X-Multi", "a");
  req.headers.Add("X-Multi", "b");
  req.headers.Add("Host", "ignored.example");  // the URL decides the Host
  req.headers.Add("X-Long", std::string(100000, 'v'));
  auto res = HttpClient().Do(req);
  ASSERT_TRUE(res.ok()) << res.status.message();
  EXPECT_EQ(res.body, "DELETE");
  HttpRequest seen = srv.Last();
  EXPECT_EQ(seen.headers.Get("x-varnak-node-token"), "t1");
  EXPECT_EQ(seen.headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  // Comparing the full list proves that the caller's Host was dropped, not sent beside the one
  // taken from the URL.
  EXPECT_EQ(seen.headers.Values("Host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(srv.port())}));
  EXPECT_EQ(seen.headers.Get("X-Long").size(), 100000u);
}

// The method is written at the start of the request line, so a space or line break in it would
// change the message. The first value would form a whole request line of its own and turn the rest
// into a header field.
TEST(HttpClient, AMethodThatIsNotATokenIsRefused) {
  RecordingServer srv;
  for (const char* method : {"GET /x HTTP/1.1\r\nX:", "PO ST", "GET\n"}) {
    HttpClientRequest req;
    req.method = method;
    req.url = srv.Url("/x");
    auto res = HttpClient().Do(req);
    ASSERT_FALSE(res.ok()) << method;
    EXPECT_NE(res.status.message().find("invalid method"), std::string::npos) << res.status.message();
  }
  // No handler ran, so the refusal came from the client and not from the server.
  EXPECT_EQ(srv.Calls(), 0);
}

TEST(HttpClient, UrlsThatDoNotFormARequestFailBeforeConnecting) {
  struct Case {
    const char* url;
    const char* fragment;
  } cases[] = {
      {"https://127.0.0.1:1/chain", "unsupported protocol scheme \"https\""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:5001/chain", "unsupported protocol scheme \"\""},
      {"http:///chain", "no Host in request URL"},
      {"http://a b:5001/chain", "invalid character"},
      {"http://host:99999/chain", "invalid port"},
      {"http://host:5x/chain", "invalid port"},
      {"http://[::1/chain", "missing ']'"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    HttpUrl parsed;
    // The parser is checked alone first, then through Put, which must report the same failure with
    // its own prefix.
    EXPECT_FALSE(ParseHttpUrl(c.url, &parsed).ok()) << c.url;
    auto res = client.Put(c.url, "{}", "application/json");
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_EQ(res.status.message().rfind(std::string("Put \"") + c.url + "\": ", 0), 0u) << res.status.message();
    EXPECT_NE(res.status.message().find(c.fragment), std::string::npos) << res.status.message();
  }
}

TEST(HttpClient, ParseHttpUrlForms) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:5001/transactions", "127.0.0.1", 5001, "127.0.0.1:5001", "/transactions"},
      {"http://localhost:8080", "localhost", 8080, "localhost:8080", "/"},
      {"http://example.test", "example.test", 80, "example.test", "/"},
      {"HTTP://Node.Test:5002/amount?blockchain_address=1x", "Node.Test", 5002, "Node.Test:5002",
       "/amount?blockchain_address=1x"},
      {"http://[::1]:5001/chain", "::1", 5001, "[::1]:5001", "/chain"},
      {"http://h:80/a b#frag", "h", 80, "h:80", "/a%20b"},
      {"http://h:/x", "h", 80, "h", "/x"},
      {"http://h?q=1", "h", 80, "h", "/?q=1"},
  };
  for (const auto& c : cases) {
    HttpUrl u;
    Status st = ParseHttpUrl(c.url, &u);
    ASSERT_TRUE(st.ok()) << c.url << ": " << st.message();
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
}

TEST(HttpClient, UnreachablePortIsAConnectionError) {
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/transactions";
  auto res = client.Put(url, "{}", "application/json");
  ASSERT_FALSE(res.ok());
  // The error names the request, then the connecting step with the numeric address; the system's
  // own reason is checked separately below.
  EXPECT_EQ(res.status.message().rfind("Put \"" + url + "\": dial tcp 127.0.0.1:", 0), 0u) << res.status.message();
  EXPECT_NE(res.status.message().find("connection refused"), std::string::npos) << res.status.message();
}

TEST(HttpClient, LocalhostIsResolvedAndEachAddressTried) {
  // The server listens on IPv4 only; "localhost" may name ::1 first.
  RecordingServer srv;
  srv.On("/block/latest", [](const HttpRequest&) { return Answer(200, "tip"); });
  // Where ::1 comes first it has no listener on this port, so an answer means the client went on
  // to 127.0.0.1.
  auto res = HttpClient().Get("http://localhost:" + std::to_string(srv.port()) + "/block/latest");
  ASSERT_TRUE(res.ok()) << res.status.message();
  EXPECT_EQ(res.body, "tip");
}

TEST(HttpClient, AServerThatNeverAnswersRunsIntoTheTimeLimit) {
  // These are declared before the server because its handler holds references to them, and locals
  // are destroyed in reverse order.
  Mutex mu;
  CondVar cv(&mu);
  bool release = false;
  HttpServer silent([&](const HttpRequest&) {
    MutexLock lock(&mu);
    // Waiting 20 seconds is far beyond the client's limit of one, yet it still ends if the test
    // returns without setting the flag.
    cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return release; });
    return Answer(200, "late");
  });
  ASSERT_TRUE(silent.Listen("127.0.0.1", 0).ok());
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(1);
  HttpClient client(options);
  std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/consensus";
  auto res = client.Put(url, "", "");
  {
    // The handler is released before the assertions, since a failing ASSERT returns at once and
    // would leave it waiting. The flag changes under the mutex that guards the wait, so the
    // wake-up cannot be missed.
    MutexLock lock(&mu);
    release = true;
  }
  cv.SignalAll();
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status.message().find("timeout"), std::string::npos) << res.status.message();
  // With no answer received, the code keeps its zero value.
  EXPECT_EQ(res.code, 0);
}

TEST(HttpClient, AServerThatNeverReadsRunsIntoTheTimeLimit) {
  // A listening socket nobody accepts from: the connection completes in the
  // kernel, but no answer ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one. The getsockname call below writes the
  // chosen port back into this struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog leaves room for the client's connection to be completed without an accept call.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(500);
  auto res = HttpClient(options).Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/chain");
  ::close(fd);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status.message().find("timeout"), std::string::npos) << res.status.message();
}

TEST(HttpClient, AnswerBodyOverTheCapFails) {
  RecordingServer srv;
  // The query is the wanted body size: "/sized?1001" answers with 1001 bytes.
  srv.On("/sized", [](const HttpRequest& req) { return Answer(200, std::string(std::stoul(req.query), 'c')); });
  HttpClientOptions options;
  options.maxBodyBytes = 1000;
  HttpClient client(options);
  struct Case {
    size_t size;
    // The cap is inclusive: exactly 1000 bytes pass and 1001 fail. Too long a body is an error,
    // not a shortened answer.
    bool ok;
  } cases[] = {{0, true}, {1000, true}, {1001, false}, {100000, false}};
  for (const auto& c : cases) {
    auto res = client.Get(srv.Url("/sized?" + std::to_string(c.size)));
    EXPECT_EQ(res.ok(), c.ok) << c.size << ": " << res.status.message();
    if (c.ok) {
      EXPECT_EQ(res.body.size(), c.size);
    } else {
      EXPECT_NE(res.status.message().find("longer than 1000 bytes"), std::string::npos) << res.status.message();
    }
  }
}

TEST(HttpClient, AnswerBeforeTheWholeBodyIsSentIsStillHeard) {
  // The server refuses an over-limit body from its declared length and answers
  // at once, while the client is still sending.
  RecordingServer srv;
  srv.On("/transactions", [](const HttpRequest& req) {
    return Answer(req.bodyTooLarge ? 400 : 200, req.bodyTooLarge ? "{\"message\":\"fail\"}" : "ok");
  });
  // A body this far over the limit may still be in transit when the answer is ready. A client that
  // gave up on the first failed write would lose the 400.
  auto res = HttpClient().Post(srv.Url("/transactions"), std::string(8 * SMALL_BODY_LIMIT, '{'), "application/json");
  ASSERT_TRUE(res.ok()) << res.status.message();
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(res.body, "{\"message\":\"fail\"}");
}

TEST(HttpClient, RedirectsAreFollowedLikeABrowser) {
  RecordingServer srv;
  // Builds a handler that owns copies of the code and target, since the parameters are gone by the
  // time it runs.
  auto redirect = [](int code, std::string to) {
    return [code, to](const HttpRequest&) {
      HttpResponse res = Answer(code, "");
      res.headers.Set("Location", to);
      return res;
    };
  };
  srv.On("/moved", redirect(301, "/target"));
  srv.On("/temp", redirect(307, "target"));  // relative to the directory
  srv.On("/loop", redirect(302, "/loop"));
  // Echoes method and body, so the final answer shows what the client sent after the redirect.
  srv.On("/target", [](const HttpRequest& req) { return Answer(200, req.method + ":" + req.body); });
  HttpClient client;

  struct Case {
    const char* method;
    const char* path;
    const char* expect;
  } cases[] = {
      {"GET", "/moved", "GET:"},
      {"POST", "/moved", "GET:"},       // 301 turns a POST into a GET without body
      {"POST", "/temp", "POST:body"},   // 307 repeats method and body
      {"PUT", "/temp", "PUT:body"},
  };
  for (const auto& c : cases) {
    HttpClientRequest req;
    req.method = c.method;
    req.url = srv.Url(c.path);
    if (std::string(c.method) != "GET") req.body = "body";
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << c.method << " " << c.path << ": " << res.status.message();
    EXPECT_EQ(res.code, 200);
    EXPECT_EQ(res.body, c.expect) << c.method << " " << c.path;
  }
  // "/loop" points at itself, so the client must stop by its own count and return an error, not
  // the last 302.
  auto loop = client.Get(srv.Url("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.status.message().find("stopped after 10 redirects"), std::string::npos) << loop.status.message();
}

TEST(HttpClient, OneClientServesManyThreads) {
  RecordingServer srv;
  srv.On("/echo", [](const HttpRequest& req) { return Answer(200, req.body); });
  HttpClient client;
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop keeps changing it. The rest is taken by reference, which
    // holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique per request, as i stays below 1000: thread 3, round 7 sends "3007". An answer
        // delivered to the wrong thread would therefore not match, and the total would fall short
        // of 160.
        std::string body = std::to_string(t * 1000 + i);
        auto res = client.Post(srv.Url("/echo"), body, "text/plain");
        if (res.ok() && res.code == 200 && res.body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace varnak
