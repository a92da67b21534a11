// The HTTP server core: what reaches a handler, how answers are framed, body
// and header limits, keep-alive, time limits, concurrency of handlers, the
// exact-path router and the subtree-and-redirect router.
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "net/http_client.h"
#include "support/raw_connection.h"

namespace varnak {
namespace {

using testing::RawAnswer;
using testing::RawConnection;

// A server on 127.0.0.1 and a free port, with a handler supplied by the test.
class ServerFixture {
 public:
  // Port 0 asks the system for a free port, so tests running side by side don't collide. A failed
  // Listen is only recorded with EXPECT, because a constructor can't use gtest's ASSERT macros;
  // the test then goes on without a usable port.
  explicit ServerFixture(HttpHandler handler, HttpServerOptions options = {})
      : server_(std::make_unique<HttpServer>(std::move(handler), std::move(options))) {
    Status st = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(st.ok()) << st.message();
  }
  // Gives the port the system picked in Listen, not the 0 that was asked for.
  uint16_t port() const { return server_->Port(); }
  // The target is appended as it stands, so it must start with a slash and already carry any query
  // and escapes.
  std::string Url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
  }
  HttpServer& server() { return *server_; }

 private:
  // Handlers capture the test's locals by reference. Tests therefore declare those locals before
  // the fixture, so that reverse destruction order removes the server first and the captured state
  // afterwards.
  std::unique_ptr<HttpServer> server_;
};

// Sets no Content-Type. Where such an answer crosses the wire, the type a client sees is the one
// the server derives from the body, and several tests below count on that.
HttpResponse Text(int status, std::string body) {
  HttpResponse res;
  res.status = status;
  res.body = std::move(body);
  return res;
}

// ---------------------------------------------------------------------------
// What a handler sees

TEST(HttpServerRequest, HandlerSeesMethodPathQueryHeadersAndBody) {
  // Handlers run on the server's threads while the test thread reads the list, so both sides take
  // this mutex.
  Mutex mu;
  std::vector<HttpRequest> seen;
  ServerFixture fx([&](const HttpRequest& req) {
    MutexLock lock(&mu);
    seen.push_back(req);
    return Text(200, "ok");
  });

  // Each case holds the exact bytes to send and the fields the handler should find after parsing.
  // The header name is given in a different letter case from the wire in most rows, so the lookup
  // has to ignore case.
  struct Case {
    const char* name;
    std::string wire;  // the request as sent
    std::string method, path, rawPath, query, body;
    std::string headerName, headerValue;  // looked up in another letter case
  } cases[] = {
      {"get with query", "GET /amount?blockchain_address=1ab&x=2 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/amount",
       "/amount", "blockchain_address=1ab&x=2", "", "HOST", "h"},
      {"post with body", "POST /transactions HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}", "POST", "/transactions", "/transactions", "", "{\"a\":1}",
       "content-type", "application/json"},
      {"escaped path is decoded", "PUT /a%20b%2Fc HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "PUT",
       "/a b/c", "/a%20b%2Fc", "", "", "Content-Length", "0"},
      {"chunked body is joined", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "POST", "/x", "/x", "", "abcde", "transfer-encoding", "chunked"},
      {"absolute-form target", "GET http://example.test/chain?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n", "GET",
       "/chain", "/chain", "q=1", "", "host", "example.test"},
      {"custom method kept as sent", "PATCH /p HTTP/1.1\r\nHost: h\r\nX-Varnak-Node-Token: s3cret\r\n\r\n",
       "PATCH", "/p", "/p", "", "", "x-varnak-node-token", "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case keeps a leftover byte or a close in one case from affecting
    // the next.
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.wire));
    auto answer = conn.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    // The answer has arrived, so the handler has already stored this case's request and it is the
    // last element. The lock ends with the loop body; holding it longer would block the handler of
    // the next case.
    MutexLock lock(&mu);
    ASSERT_FALSE(seen.empty());
    const HttpRequest& req = seen.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    // The path is decoded but rawPath keeps the sent form: "/a%20b%2Fc" gives path "/a b/c" and
    // rawPath "/a%20b%2Fc". Only rawPath still shows that the second slash was an escaped one.
    EXPECT_EQ(req.rawPath, c.rawPath);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.body, c.body);
    EXPECT_FALSE(req.bodyTooLarge);
    EXPECT_EQ(req.headers.Get(c.headerName), c.headerValue);
    // A search with rfind limited to position 0 is a starts-with test. The client's port after the
    // colon differs for each connection, so only the prefix can be compared.
    EXPECT_EQ(req.remoteAddress.rfind("127.0.0.1:", 0), 0u) << req.remoteAddress;
  }
  // Six requests must give exactly six handler calls, so none was delivered twice or split in two.
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(HttpServerRequest, MalformedRequestsAreAnsweredByTheLayer) {
  // Atomic because the handler increments it on a server thread while the test reads it on its
  // own.
  std::atomic<int> calls{0};
  ServerFixture fx([&](const HttpRequest&) {
    ++calls;
    return Text(200, "ok");
  });
  // Each request breaks a different part: the escapes of the path, the form of the target, the
  // request line as a whole, and the number in Content-Length.
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"truncated escape", "GET /a% HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"relative target", "GET chain HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n"},
      {"bad content length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send(c.wire));
    auto answer = conn.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    // The server answers these itself, with the status text as the body. It also closes, since
    // after a request it could not parse there is no reliable place where the next one would
    // start.
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "400 Bad Request");
    EXPECT_EQ(answer->Field("Connection"), "close");
    EXPECT_TRUE(conn.SeesClose());
  }
  // Checked after all cases, so one malformed request getting through to the handler is enough to
  // fail.
  EXPECT_EQ(calls.load(), 0);
}

// ---------------------------------------------------------------------------
// How answers are written

TEST(HttpServerAnswer, FramingAndDefaultContentType) {
  struct Case {
    const char* name;
    std::string method;
    HttpResponse response;
    std::optional<std::string> contentType;  // expected on the wire
    std::string body;                        // expected on the wire
    // Empty means that the header must be absent, which is not the same as "0": a 200 with an
    // empty body sends a length of 0, a 204 sends no length.
    std::string contentLength;
  };
  HttpResponse json;
  json.status = 201;
  json.headers.Set("Content-Type", "application/json");
  json.headers.Set("Access-Control-Allow-Origin", "*");
  json.body = "{\"message\":\"success\"}";
  // The body is 18 bytes long, the length expected for both POST and HEAD below. No type is set,
  // and JSON text has no signature of its own in the sniffer, so it goes out as plain text.
  HttpResponse sniffed = Text(400, "{\"message\":\"fail\"}");
  // The two leading spaces check that whitespace before the tag is skipped when the type is
  // derived.
  HttpResponse html = Text(200, "  <!DOCTYPE html><html></html>");
  HttpResponse empty = Text(200, "");
  // The handler supplies a body although a 204 has none; the server has to drop it together with
  // its type and length.
  HttpResponse noContent = Text(204, "ignored");
  HttpResponse odd = Text(299, "x");
  std::vector<Case> cases = {
      {"handler type kept", "GET", json, "application/json", json.body, "21"},
      {"json text sniffed as plain text", "POST", sniffed, "text/plain; charset=utf-8", sniffed.body, "18"},
      {"html sniffed", "GET", html, "text/html; charset=utf-8", html.body, std::to_string(html.body.size())},
      {"empty body has no type", "GET", empty, std::nullopt, "", "0"},
      {"HEAD keeps the length, sends no body", "HEAD", sniffed, "text/plain; charset=utf-8", "", "18"},
      {"204 carries no body", "GET", noContent, std::nullopt, "", ""},
      {"unknown status", "GET", odd, "text/plain; charset=utf-8", "x", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler reads the case by reference; that works because the server is created and
    // destroyed inside one loop step, while the case is still alive.
    ServerFixture fx([&](const HttpRequest&) { return c.response; });
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send(c.method + " /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    // For HEAD the reader has to be told that no body follows. Content-Length still says 18, and a
    // reader that trusted it would wait for bytes that never come.
    auto answer = conn.ReadAnswer(c.method == "HEAD");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.response.status);
    EXPECT_EQ(answer->Field("Content-Type"), c.contentType);
    EXPECT_EQ(answer->body, c.body);
    if (c.contentLength.empty()) {
      EXPECT_FALSE(answer->Field("Content-Length").has_value());
    } else {
      EXPECT_EQ(answer->Field("Content-Length"), c.contentLength);
    }
    EXPECT_TRUE(answer->Field("Date").has_value());
    // Whatever headers the handler set must reach the client unchanged, next to those the server
    // adds.
    for (const auto& [name, value] : c.response.headers.Entries()) {
      EXPECT_EQ(answer->Field(name), value) << name;
    }
  }
}

// A file body: prefix, a range of an open file, suffix, written out from the
// file; larger than the socket buffers, so the server waits for the client to
// read. Content-Length is the whole; HEAD gets none of it; the connection
// then carries the next request.
TEST(HttpServerAnswer, FileBodyIsWrittenFromItsFileRange) {
  // A writable array and not a pointer to a literal, because mkstemp overwrites the X characters
  // with the name it chose.
  char tmpl[] = "/tmp/varnak-filebody-XXXXXX";
  // The name is unlinked right after opening. The data lives on as long as a descriptor is open,
  // and nothing stays behind in the temporary directory even if an assertion ends the test early.
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::unlink(tmpl);
  auto file = std::make_shared<OpenFile>(fd);
  std::string content(12u << 20, '\0');
  // The letters repeat every 26 bytes, and the i / 4096 term shifts the pattern by one letter per
  // 4 KiB. Byte 0 is 'a' and byte 4096 is 'v', where it would be 'u' without the shift. Data from
  // a wrong offset or a repeated block therefore tends to differ from what is expected.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  ASSERT_TRUE(file->WriteAt(0, content).ok());

  struct Case {
    const char* name;
    uint64_t offset, length;
  };
  // The large range skips the first 5 bytes and the last 4, since 5 + (size - 9) is size - 4. A
  // range that ignored its offset or ran to the end of the file would show. The empty range leaves
  // just prefix and suffix, 10 + 2 = 12 bytes.
  for (const Case& c : {Case{"large range", 5, content.size() - 9}, Case{"empty range", 100, 0},
                        Case{"small range at the end", content.size() - 3, 3}}) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<HttpFileBody>();
    body->prefix = "{\"chain\":[";
    body->file = file;
    body->offset = c.offset;
    body->length = c.length;
    body->suffix = "]}";
    // Built from the copy in memory, so it doesn't depend on the file reading under test.
    const std::string expected = body->prefix + content.substr(c.offset, c.length) + body->suffix;
    ServerFixture fx([&](const HttpRequest& req) {
      HttpResponse r;
      if (req.path == "/next") return Text(200, "next");
      r.headers.Set("Content-Type", "application/json");
      // Only fileBody is set and body stays empty. The same shared object serves the HEAD and the
      // GET, so writing it out once must not use it up.
      r.fileBody = body;
      return r;
    });
    RawConnection conn(fx.port());
    // HEAD and GET go out in one write. Should the HEAD answer carry even one body byte, the next
    // answer would start in the wrong place and the GET could not be parsed.
    ASSERT_TRUE(conn.Send("HEAD /f HTTP/1.1\r\nHost: h\r\n\r\nGET /f HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto head = conn.ReadAnswer(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->Field("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(head->body, "");
    auto get = conn.ReadAnswer();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->Field("Content-Type"), "application/json");
    EXPECT_EQ(get->Field("Content-Length"), std::to_string(expected.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two strings of 12
    // MiB.
    EXPECT_TRUE(get->body == expected) << "body of " << get->body.size() << " bytes differs";
    // Shows that the large answer ended exactly where its Content-Length said and that the
    // connection is still usable.
    ASSERT_TRUE(conn.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto next = conn.ReadAnswer();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "next");
  }
}

// A file that ends before the range (cut short by someone else) cannot give
// the promised length: the connection closes instead of a short answer.
// A client that does not read is dropped at the write limit.
TEST(HttpServerAnswer, FileBodyThatCannotBeCompletedClosesTheConnection) {
  char tmpl[] = "/tmp/varnak-filebody-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::unlink(tmpl);
  auto file = std::make_shared<OpenFile>(fd);
  ASSERT_TRUE(file->WriteAt(0, std::string(64u << 20, 'x')).ok());
  auto tooLong = std::make_shared<HttpFileBody>();
  tooLong->file = file;
  // The header will promise 80 MiB while the file holds 64 MiB. The gap is found only after the
  // header and part of the body have been sent, when the status can no longer be changed.
  tooLong->length = 80u << 20;  // past the end
  auto whole = std::make_shared<HttpFileBody>();
  whole->file = file;
  // The body has to be far larger than what the socket buffers on both sides take in. A small one
  // would be sent completely even to a client that never reads, and the write limit would not come
  // into play.
  whole->length = 64u << 20;
  // Small enough to be read well within the limit on a loaded machine.
  auto part = std::make_shared<HttpFileBody>();
  part->file = file;
  part->length = 1u << 20;
  HttpServerOptions options;
  options.writeTimeout = std::chrono::milliseconds(500);
  ServerFixture fx([&](const HttpRequest& req) {
    if (req.path == "/small") return Text(200, "small");
    HttpResponse r;
    // Any path other than the named ones gets the 64 MiB body, which is how "/f" below reaches it.
    r.fileBody = req.path == "/short" ? tooLong : req.path == "/part" ? part : whole;
    return r;
  }, options);
  {
    SCOPED_TRACE("file too short");
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n"));
    // No value means that the connection ended before a complete answer was there. The client can
    // tell the cut from a short but valid body by the length it was promised.
    EXPECT_FALSE(conn.ReadAnswer().has_value());
  }
  {
    SCOPED_TRACE("client never reads");
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Three times the 500 ms write limit, which leaves a slow machine room to notice that the
    // limit has passed before the client starts to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Past the limit the server has given up: what it sent ends in a close.
    EXPECT_FALSE(conn.ReadAnswer().has_value());
  }
  {
    SCOPED_TRACE("a reading client gets the whole body");
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send("GET /part HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = conn.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, std::string(1u << 20, 'x'));
    // The finished answer's write limit does not reach the next request.
    std::this_thread::sleep_for(options.writeTimeout + std::chrono::milliseconds(300));
    ASSERT_TRUE(conn.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto next = conn.ReadAnswer();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "small");
  }
}

// A line break in a header value would let the value start a header of its own. CR and LF each
// become a space, so "a\r\nSet-Cookie: b" arrives as one value with two spaces after the "a".
TEST(HttpServerAnswer, UnknownStatusGetsAGenericReasonAndHeaderBreaksAreNeutralised) {
  HttpResponse res = Text(299, "x");
  res.headers.Set("X-Evil", "a\r\nSet-Cookie: b");
  ServerFixture fx([&](const HttpRequest&) { return res; });
  RawConnection conn(fx.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = conn.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  // The status line is everything up to the first line break. A code without a known reason text
  // gets "status code" and its number.
  EXPECT_EQ(answer->head.substr(0, answer->head.find("\r\n")), "HTTP/1.1 299 status code 299");
  EXPECT_FALSE(answer->Field("Set-Cookie").has_value());
  EXPECT_EQ(answer->Field("X-Evil"), "a  Set-Cookie: b");
}

TEST(HttpServerAnswer, ThrowingHandlerDropsOnlyItsConnection) {
  ServerFixture fx([&](const HttpRequest& req) -> HttpResponse {
    // The exception leaves the handler, so there is no response to send. The server closes this
    // connection without an answer and must keep running, which the second request, on a
    // connection of its own, confirms.
    if (req.path == "/boom") throw std::runtime_error("boom");
    return Text(200, "fine");
  });
  RawConnection bad(fx.port());
  ASSERT_TRUE(bad.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(bad.ReadAnswer().has_value());
  HttpClient client;
  auto res = client.Get(fx.Url("/ok"));
  ASSERT_TRUE(res.ok()) << res.status.message();
  EXPECT_EQ(res.body, "fine");
}

// ---------------------------------------------------------------------------
// Handlers run concurrently, off the io threads

TEST(HttpServerConcurrency, SlowHandlerDoesNotDelayAnotherConnection) {
  // One mutex and condition variable guard the three flags, which the handler and the test thread
  // both use.
  Mutex mu;
  CondVar cv(&mu);
  bool slowStarted = false;
  bool slowFinished = false;
  bool release = false;
  HttpServerOptions options;
  options.ioThreads = 1;  // handlers must not occupy the single io thread
  ServerFixture fx(
      [&](const HttpRequest& req) {
        if (req.path == "/mine") {
          MutexLock lock(&mu);
          // Tells the test that the handler is really running. Without this signal the quick
          // request could be sent first and the test would prove nothing.
          slowStarted = true;
          cv.SignalAll();
          // "Sleeps" 3 seconds unless the test releases it earlier.
          cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(3), [&] { return release; });
          // Set after a release and after the 3 second timeout alike. If it is already true before
          // the test releases the handler, the quick request must have taken at least that long.
          slowFinished = true;
          return Text(200, "mined");
        }
        return Text(200, "quick");
      },
      options);

  HttpClient client;
  HttpClientResponse slow;
  // Get blocks until the answer is there, so the slow request needs a thread of its own. That
  // thread writes the slow result, and the test reads it only after the join.
  std::thread slowCaller([&] { slow = client.Get(fx.Url("/mine")); });
  {
    MutexLock lock(&mu);
    ASSERT_TRUE(cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30), [&] { return slowStarted; }));
  }
  auto quick = client.Get(fx.Url("/block/latest"));
  bool slowWasStillRunning;
  {
    MutexLock lock(&mu);
    // Read in the same locked section that sets the release flag. The handler cannot finish
    // because of the release before this value is taken, so true here means it was still waiting
    // when the quick answer came.
    slowWasStillRunning = !slowFinished;
    release = true;
  }
  cv.SignalAll();
  slowCaller.join();
  ASSERT_TRUE(quick.ok()) << quick.status.message();
  EXPECT_EQ(quick.body, "quick");
  EXPECT_TRUE(slowWasStillRunning) << "the quick request waited for the slow handler";
  ASSERT_TRUE(slow.ok()) << slow.status.message();
  EXPECT_EQ(slow.body, "mined");
}

TEST(HttpServerConcurrency, AFullSlowLaneLeavesOtherRoutesServed) {
  // "/slow" has a lane of one thread; its handlers block until released.
  Mutex mu;
  CondVar cv(&mu);
  // Counts the slow handlers that have started and is never lowered. A value of 1 therefore proves
  // that no second one has begun, not just that one is running now.
  int slowRunning = 0;
  bool release = false;
  HttpServerOptions options;
  // Puts "/slow" in lane 1 and every other path in lane 0.
  options.laneOf = [](const HttpRequest& req) -> size_t { return req.path == "/slow" ? 1 : 0; };
  options.laneThreads = {1};
  // With two threads shared by all routes, the five blocking requests would soon hold both, and
  // the quick ones would wait until the release.
  options.maxHandlerThreads = 2;
  ServerFixture fx(
      [&](const HttpRequest& req) {
        if (req.path == "/slow") {
          MutexLock lock(&mu);
          ++slowRunning;
          cv.SignalAll();
          cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return release; });
          return Text(200, "slow");
        }
        return Text(200, "quick");
      },
      options);
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Each request has its own connection, and the vector keeps them all open until their answers
  // are read at the end.
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<RawConnection>(fx.port()));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    MutexLock lock(&mu);
    ASSERT_TRUE(
        cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return slowRunning == 1; }));
  }
  // Five slow requests, one running and four queued in their lane; the other
  // lane still answers, and only one slow handler ever ran at a time.
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto quick = client.Get(fx.Url("/block/latest"));
    ASSERT_TRUE(quick.ok()) << quick.status.message();
    EXPECT_EQ(quick.body, "quick");
  }
  {
    MutexLock lock(&mu);
    // Still 1 after the quick answers: the queued slow requests did not move over to the threads
    // of the other lane.
    EXPECT_EQ(slowRunning, 1);
    release = true;
  }
  cv.SignalAll();
  // After the release, the queued handlers find the flag set and return at once, one after another
  // on the single thread. None of the four waiting requests was lost.
  for (auto& c : slow) {
    auto a = c->ReadAnswer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "slow");
  }
}

TEST(HttpServerConcurrency, InlineRoutesAreAnsweredWhileEveryHandlerThreadIsBusy) {
  // One handler thread, held by "/slow"; "/tip" and "/boom" run inline.
  Mutex mu;
  CondVar cv(&mu);
  bool slowRunning = false;
  bool release = false;
  // The ids are stored by the handler under the mutex and compared by the test while the slow
  // handler is still waiting.
  std::thread::id slowThread;
  std::thread::id inlineThread;
  HttpServerOptions options;
  options.ioThreads = 1;
  options.maxHandlerThreads = 1;
  // Decides for each request whether its handler runs outside the handler threads. Only "/slow"
  // goes to them, because a handler that blocks inline would hold up other work on that thread.
  options.runsInline = [](const HttpRequest& req) { return req.path != "/slow"; };
  ServerFixture fx(
      [&](const HttpRequest& req) -> HttpResponse {
        // The inline routes take the same mutex as the blocked handler. They get it because
        // waiting on the condition variable gives the mutex up until the wait ends.
        MutexLock lock(&mu);
        // Thrown with the lock held; unwinding destroys the MutexLock and frees the mutex, so
        // later requests are not blocked by it.
        if (req.path == "/boom") throw std::runtime_error("boom");
        if (req.path == "/slow") {
          slowThread = std::this_thread::get_id();
          slowRunning = true;
          cv.SignalAll();
          cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return release; });
          return Text(200, "slow");
        }
        inlineThread = std::this_thread::get_id();
        return Text(200, "{\"tip\":1}");
      },
      options);
  RawConnection slow(fx.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    MutexLock lock(&mu);
    ASSERT_TRUE(cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return slowRunning; }));
  }
  // Two requests on one kept-alive connection, answered framed like any other.
  RawConnection quick(fx.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(quick.Send("GET /tip HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = quick.ReadAnswer();
    ASSERT_TRUE(a.has_value()) << "request " << i;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"tip\":1}");
    // The body {"tip":1} is 9 bytes long. Length, type and date are checked to show that an inline
    // answer goes through the same framing as one from a handler thread.
    EXPECT_EQ(a->Field("Content-Length"), "9");
    EXPECT_EQ(a->Field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(a->Field("Date").has_value());
  }
  // An inline handler that throws drops its own connection only.
  RawConnection bad(fx.port());
  ASSERT_TRUE(bad.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(bad.ReadAnswer().has_value());
  {
    MutexLock lock(&mu);
    // The only handler thread is still inside "/slow", so the inline handler must have run on a
    // different one.
    EXPECT_NE(inlineThread, slowThread);
    release = true;
  }
  cv.SignalAll();
  auto a = slow.ReadAnswer();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "slow");
}

TEST(HttpServerLimits, BodiesBeyondTheBudgetInFlightAreRefusedUntilItFrees) {
  Mutex mu;
  CondVar cv(&mu);
  bool holding = false;
  bool release = false;
  HttpServerOptions options;
  // The limit is on the body bytes of all requests being handled together, not on a single body.
  options.maxBodyBytesInFlight = 1000;
  ServerFixture fx(
      [&](const HttpRequest& req) {
        // Only "/hold" blocks, and its body counts against the budget meanwhile. The lock ends
        // with this block, after which it answers with its body size like any other path.
        if (req.path == "/hold") {
          MutexLock lock(&mu);
          holding = true;
          cv.SignalAll();
          cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return release; });
        }
        return Text(200, std::to_string(req.body.size()));
      },
      options);
  // Builds a request whose Content-Length matches the body, so a refusal can only come from the
  // size and not from bad framing.
  auto post = [](std::string_view path, size_t size) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n" + std::string(size, 'b');
  };
  RawConnection held(fx.port());
  ASSERT_TRUE(held.Send(post("/hold", 800)));
  {
    MutexLock lock(&mu);
    ASSERT_TRUE(cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return holding; }));
  }
  // The held 800 bytes leave 200 of the 1000. A body of 200 just fits and 201 does not; 5000 would
  // not fit even in an empty budget. A request without a body still passes, as it needs no share.
  struct Case {
    size_t size;
    int status;
  } whileHeld[] = {{200, 200}, {201, 503}, {5000, 503}, {0, 200}};
  for (const auto& c : whileHeld) {
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send(post("/echo", c.size)));
    auto a = conn.ReadAnswer();
    ASSERT_TRUE(a.has_value()) << c.size;
    EXPECT_EQ(a->status, c.status) << c.size;
  }
  {
    MutexLock lock(&mu);
    release = true;
  }
  cv.SignalAll();
  // Reading the held answer first makes sure that its handler has finished before the whole budget
  // is asked for again.
  ASSERT_TRUE(held.ReadAnswer().has_value());
  // The held body's share is back: the same request now passes.
  RawConnection after(fx.port());
  // Uses the full 1000 bytes, so it passes only if the 800 held ones and the shares of the earlier
  // requests have all been given back.
  ASSERT_TRUE(after.Send(post("/echo", 1000)));
  auto a = after.ReadAnswer();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "1000");
}

TEST(HttpServerConcurrency, ManyClientsAtOnceAreAllServed) {
  std::atomic<int> calls{0};
  ServerFixture fx([&](const HttpRequest& req) {
    ++calls;
    // Echoes the query so that each caller can tell its own answer from that of another request.
    return Text(200, req.query);
  });
  // All threads share this one client, so its handling of parallel calls is exercised as well.
  HttpClient client;
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique for each request, such as "3-17" for thread 3 and round 17. An answer that went
        // to the wrong caller would not match.
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        auto res = client.Get(fx.Url("/x?" + q));
        if (res.ok() && res.code == 200 && res.body == q) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Exactly 8 * 25 = 200 calls: no request was lost, and none reached the handler a second time
  // through a repeat.
  EXPECT_EQ(calls.load(), kThreads * kEach);
}

// ---------------------------------------------------------------------------
// Body limits

TEST(HttpServerLimits, LimitBodyChoosesFromTheExactPath) {
  // The large limit of 64 MiB belongs to three paths matched exactly. A trailing slash, a capital
  // letter or a prefix in front falls back to 1 MiB.
  struct Case {
    const char* path;
    uint64_t limit;
  } cases[] = {
      {"/chain", 67108864},        {"/consensus", 67108864}, {"/submit", 67108864},
      {"/transactions", 1048576},  {"/chain/", 1048576},     {"/Submit", 1048576},
      {"/blockchain/chain", 1048576}, {"/", 1048576},         {"/no/route", 1048576},
  };
  for (const auto& c : cases) EXPECT_EQ(limitBody(c.path), c.limit) << c.path;
}

// The handler answers an over-limit body as malformed, like the node API does.
HttpResponse BodyProbe(const HttpRequest& req) {
  // The flag is checked before the size, so a 400 stands for a flagged body and a 200 reports how
  // many bytes came through.
  if (req.bodyTooLarge) return Text(400, "{\"message\":\"fail\"}");
  return Text(200, std::to_string(req.body.size()));
}

TEST(HttpServerLimits, BodyOverThePathLimitReachesTheHandlerFlagged) {
  ServerFixture fx(BodyProbe);
  HttpClient client;
  // The pairs sit on both sides of each limit: a body of exactly the limit is accepted, and one
  // byte more is flagged.
  struct Case {
    const char* path;
    size_t size;
    bool tooLarge;
  } cases[] = {
      {"/transactions", SMALL_BODY_LIMIT, false},
      {"/transactions", SMALL_BODY_LIMIT + 1, true},
      {"/no/route", SMALL_BODY_LIMIT + 1, true},
      {"/submit", 2 * SMALL_BODY_LIMIT, false},
      {"/submit", LARGE_BODY_LIMIT, false},
      {"/consensus", LARGE_BODY_LIMIT + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    std::string body(c.size, 'x');
    auto res = client.Post(fx.Url(c.path), body, "application/json");
    ASSERT_TRUE(res.ok()) << res.status.message();
    if (c.tooLarge) {
      EXPECT_EQ(res.code, 400);
      EXPECT_EQ(res.body, "{\"message\":\"fail\"}");
      // The rest of the oversized body may still be under way. On a kept connection those bytes
      // would be taken for the next request, so the server announces a close.
      EXPECT_EQ(res.headers.Get("Connection"), "close");
    } else {
      EXPECT_EQ(res.code, 200);
      EXPECT_EQ(res.body, std::to_string(c.size));
    }
  }
}

TEST(HttpServerLimits, ChunkedBodyOverTheLimitIsFlaggedAndTheConnectionCloses) {
  ServerFixture fx(BodyProbe);
  RawConnection conn(fx.port());
  // Two chunks of 512 KiB, then one byte too many.
  std::string half(SMALL_BODY_LIMIT / 2, 'y');
  std::string wire = "POST /transactions HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 80000 is 524288 bytes, half of the 1 MiB limit. Two such chunks
  // fill the limit exactly and the third, of one byte, passes it. With no declared length, the
  // excess shows only while reading.
  wire += "80000\r\n" + half + "\r\n80000\r\n" + half + "\r\n1\r\nz\r\n0\r\n\r\n";
  ASSERT_TRUE(conn.Send(wire));
  auto answer = conn.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(conn.SeesClose());
}

TEST(HttpServerLimits, OverLimitAnswerSurvivesAClientThatSendsBeforeReading) {
  // The server answers from the declared length at once; a client that only
  // reads after sending its whole body must still find that answer.
  ServerFixture fx(BodyProbe);
  RawConnection conn(fx.port());
  const std::string body(4 * SMALL_BODY_LIMIT, 'x');
  // The results of both sends are ignored, because the server may close while the client is still
  // writing and a failed send is then no error of the test.
  conn.Send("POST /transactions HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  conn.Send(body);
  auto answer = conn.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->Field("Connection"), "close");
  EXPECT_TRUE(conn.SeesClose());
}

TEST(HttpServerLimits, BodyLimitChooserIsAParameter) {
  HttpServerOptions options;
  // Replaces the default chooser, with limits small enough to test both edges: 10 and 11 bytes for
  // "/small", 100 and 101 for "/big".
  options.bodyLimit = [](std::string_view path) -> uint64_t { return path == "/big" ? 100 : 10; };
  ServerFixture fx(BodyProbe, options);
  HttpClient client;
  struct Case {
    const char* path;
    size_t size;
    int code;
  } cases[] = {{"/small", 10, 200}, {"/small", 11, 400}, {"/big", 100, 200}, {"/big", 101, 400}};
  for (const auto& c : cases) {
    auto res = client.Put(fx.Url(c.path), std::string(c.size, 'a'), "");
    ASSERT_TRUE(res.ok()) << res.status.message();
    EXPECT_EQ(res.code, c.code) << c.path << " " << c.size;
  }
}

TEST(HttpServerLimits, ExpectContinueGetsTheGoAhead) {
  ServerFixture fx(BodyProbe);
  RawConnection conn(fx.port());
  // Sends only the header. A client that asks for 100-continue holds its body back until the
  // server agrees, so without the interim answer both sides would wait.
  ASSERT_TRUE(conn.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The 100 arrives as an answer without a body; the final status follows on the same connection
  // once the three bytes have been sent.
  auto interim = conn.ReadAnswer();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("abc"));
  auto answer = conn.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "3");
}

TEST(HttpServerLimits, HeaderBlockOverOneMebibyteIsRefused) {
  std::atomic<int> calls{0};
  ServerFixture fx([&](const HttpRequest& req) {
    ++calls;
    // Returns the length of the value, which shows that a header of nearly 1 MiB arrives whole.
    return Text(200, std::to_string(req.headers.Get("X-Fill").size()));
  });
  struct Case {
    const char* name;
    // The limit covers the whole header block. Staying 1024 bytes below it leaves room for the
    // request line, the Host header and the header's name; one byte above, the value alone is too
    // large.
    size_t fill;  // bytes of one header value
    int status;
  } cases[] = {
      {"just under the limit", MAX_HEADER_BYTES - 1024, 200},
      {"over the limit", MAX_HEADER_BYTES + 1, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(fx.port());
    std::string wire = "GET /x HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(c.fill, 'f') + "\r\n\r\n";
    conn.Send(wire);  // the server may stop reading early
    auto answer = conn.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, std::to_string(c.fill));
    }
  }
  // Only the accepted request reached the handler; the 431 comes from the server itself.
  EXPECT_EQ(calls.load(), 1);
}

// ---------------------------------------------------------------------------
// Keep-alive

TEST(HttpServerKeepAlive, OneConnectionCarriesSequentialAndPipelinedRequests) {
  Mutex mu;
  std::vector<std::string> remotes;
  ServerFixture fx([&](const HttpRequest& req) {
    MutexLock lock(&mu);
    // The address includes the client's port, so equal strings mean that the requests came over
    // the same connection.
    remotes.push_back(req.remoteAddress);
    return Text(200, req.path);
  });
  RawConnection conn(fx.port());
  for (const char* path : {"/a", "/b", "/c"}) {
    ASSERT_TRUE(conn.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = conn.ReadAnswer();
    ASSERT_TRUE(answer.has_value()) << path;
    EXPECT_EQ(answer->body, path);
    // Staying open is the default in HTTP/1.1, so the server has nothing to announce.
    EXPECT_FALSE(answer->Field("Connection").has_value());
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(conn.Send("GET /d HTTP/1.1\r\nHost: h\r\n\r\nPOST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nq"));
  // The second request is already waiting at the server when the first is answered. The answers
  // carry no request id, so their order is the only thing that ties each to its request.
  auto d = conn.ReadAnswer();
  auto e = conn.ReadAnswer();
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->body, "/d");
  EXPECT_EQ(e->body, "/e");
  MutexLock lock(&mu);
  // Three requests sent one by one and two sent together.
  ASSERT_EQ(remotes.size(), 5u);
  for (const auto& r : remotes) EXPECT_EQ(r, remotes[0]);  // one connection throughout
}

TEST(HttpServerKeepAlive, ConnectionClosesWhenTheClientAsks) {
  ServerFixture fx([&](const HttpRequest&) { return Text(200, "x"); });
  // The default depends on the version: HTTP/1.1 stays open unless told to close, HTTP/1.0 closes
  // unless told to stay. Each version is tried with its default and with the header that reverses
  // it.
  struct Case {
    const char* name;
    std::string wire;
    bool closes;
  } cases[] = {
      {"HTTP/1.1 default keeps", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"Connection: close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0 default closes", "GET / HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive keeps", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send(c.wire));
    auto answer = conn.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    if (c.closes) {
      EXPECT_TRUE(conn.SeesClose());
    } else {
      // Sending the same request again proves that the connection still works, which is more than
      // not having seen a close yet.
      ASSERT_TRUE(conn.Send(c.wire));
      EXPECT_TRUE(conn.ReadAnswer().has_value());
    }
  }
}

TEST(HttpServerKeepAlive, TwoHundredIdleConnectionsDoNotStopANewClient) {
  HttpServerOptions options;
  // Two threads for 200 open connections: if an idle connection held an io thread, the new client
  // would never be served.
  options.ioThreads = 2;
  ServerFixture fx([&](const HttpRequest& req) { return Text(200, req.path); }, options);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    auto conn = std::make_unique<RawConnection>(fx.port());
    ASSERT_TRUE(conn->connected());
    if (i % 2 == 0) {
      // Half have been served once and now sit kept alive; half never spoke.
      ASSERT_TRUE(conn->Send("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(conn->ReadAnswer().has_value());
    }
    // The vector owns the connections, so they stay open while the new client is served.
    idle.push_back(std::move(conn));
  }
  HttpClient client;
  auto res = client.Get(fx.Url("/fresh"));
  ASSERT_TRUE(res.ok()) << res.status.message();
  EXPECT_EQ(res.body, "/fresh");
  // The idle ones are still usable afterwards.
  ASSERT_TRUE(idle[0]->Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto again = idle[0]->ReadAnswer();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "/again");
}

// ---------------------------------------------------------------------------
// Time limits (shortened so the tests are quick; nothing here measures time)

TEST(HttpServerTimeouts, SlowOrIdleClientsAreDropped) {
  std::atomic<int> calls{0};
  HttpServerOptions options;
  // Each of the three blocks below runs into one of these limits: a header that doesn't end, a
  // body that doesn't end, and silence after an answer.
  options.readHeaderTimeout = std::chrono::milliseconds(300);
  options.readTimeout = std::chrono::milliseconds(500);
  options.idleTimeout = std::chrono::milliseconds(300);
  ServerFixture fx(
      [&](const HttpRequest&) {
        ++calls;
        return Text(200, "x");
      },
      options);

  {
    SCOPED_TRACE("header never finished");
    RawConnection conn(fx.port());
    // The blank line that ends the header is missing, so the request is never complete.
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
    EXPECT_TRUE(conn.SeesClose());
  }
  {
    SCOPED_TRACE("body never finished");
    RawConnection conn(fx.port());
    // Sends 3 of the 10 announced bytes, so the header limit is met and only the limit for the
    // whole request can end the wait.
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(conn.SeesClose());
  }
  {
    SCOPED_TRACE("idle after an answer");
    RawConnection conn(fx.port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(conn.ReadAnswer().has_value());
    EXPECT_TRUE(conn.SeesClose());
  }
  // Only the complete request in the last block was handled. An unfinished body does not reach the
  // handler in part.
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServerTimeouts, AnswerLaterThanTheWriteLimitIsDroppedButTheWorkStands) {
  std::atomic<bool> workDone{false};
  HttpServerOptions options;
  options.writeTimeout = std::chrono::milliseconds(200);
  ServerFixture fx(
      [&](const HttpRequest&) {
        // Three times the write limit, so the answer is late for certain.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        workDone = true;
        return Text(200, "too late");
      },
      options);
  RawConnection conn(fx.port());
  ASSERT_TRUE(conn.Send("GET /mine HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(conn.ReadAnswer().has_value());
  // The handler isn't interrupted when its answer is overdue. The check also needs the connection
  // to stay open until the handler is done: a cut at 200 ms would end the read while this flag was
  // still false.
  EXPECT_TRUE(workDone.load());
}

// ---------------------------------------------------------------------------
// Listening

TEST(HttpServerListen, ErrorsAreReturnedAsText) {
  // Stays alive for the whole test, so its port is still taken when the second server asks for it.
  ServerFixture first([](const HttpRequest&) { return Text(200, ""); });
  ASSERT_NE(first.port(), 0);
  struct Case {
    const char* name;
    std::string bind;
    uint16_t port;
    const char* fragment;
  } cases[] = {
      {"port in use", "127.0.0.1", first.port(), "bind: address already in use"},
      {"address not on this machine", "192.0.2.1", 0, "bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer second([](const HttpRequest&) { return Text(200, ""); });
    Status st = second.Listen(c.bind, c.port);
    ASSERT_FALSE(st.ok());
    // The message names the address and port as they were asked for, and then the system's reason,
    // so it can be understood on its own.
    EXPECT_NE(st.message().find("listen tcp " + c.bind + ":" + std::to_string(c.port)), std::string::npos)
        << st.message();
    EXPECT_NE(st.message().find(c.fragment), std::string::npos) << st.message();
    // A failed Listen leaves the port at 0, which tells it from a server that is listening.
    EXPECT_EQ(second.Port(), 0);
  }
}

TEST(HttpServerListen, WildcardAddressesServeIPv4AndIPv6Loopback) {
  // The empty string and both wildcard addresses are expected to behave alike: one Listen call
  // serves IPv4 and IPv6 clients on the same port.
  for (const char* bind : {"", "0.0.0.0", "::"}) {
    SCOPED_TRACE(std::string("bind '") + bind + "'");
    HttpServer server([](const HttpRequest& req) { return Text(200, req.remoteAddress); });
    Status st = server.Listen(bind, 0);
    ASSERT_TRUE(st.ok()) << st.message();
    HttpClient client;
    auto v4 = client.Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(v4.ok()) << v4.status.message();
    EXPECT_EQ(v4.body.rfind("127.0.0.1:", 0), 0u) << v4.body;  // not a v4-mapped IPv6 text
    // The brackets keep the colons of an IPv6 address apart from the one before the port. The
    // handler sees the remote address in the same form.
    auto v6 = client.Get("http://[::1]:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(v6.ok()) << v6.status.message();
    EXPECT_EQ(v6.body.rfind("[::1]:", 0), 0u) << v6.body;
  }
}

TEST(HttpServerListen, StopWaitsForRunningHandlersThenRefusesConnections) {
  std::atomic<bool> started{false}, finished{false};
  // Uses the server directly and not the fixture, because the test decides itself when to stop it.
  auto server = std::make_unique<HttpServer>([&](const HttpRequest&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    return Text(200, "x");
  });
  ASSERT_TRUE(server->Listen("127.0.0.1", 0).ok());
  uint16_t port = server->Port();
  RawConnection conn(port);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Polls for up to about 3 seconds until the handler has begun. A Stop before that would not show
  // whether it waits for running handlers.
  for (int i = 0; i < 3000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started.load());
  server->Stop();
  // Stop has returned, so the handler's last step must be done; a Stop that gave up on the handler
  // would leave this false during its 300 ms sleep.
  EXPECT_TRUE(finished.load());
  RawConnection late(port);
  EXPECT_FALSE(late.connected());
}

// ---------------------------------------------------------------------------
// Exact-path router

TEST(HttpRouter, MatchesExactPathsOnly) {
  Router router;
  for (const char* path : {"/chain", "/transactions", "/mine", "/mine/start", "/mine/status"}) {
    // The handler keeps a copy of the pointer. It stays valid because the paths are string
    // literals, which live as long as the program.
    router.Handle(path, [path](const HttpRequest&) { return Text(200, path); });
  }
  // Anything but a registered path is a 404. There is no match by prefix, no cleaning of double
  // slashes and no redirect, unlike in the subtree router further down.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/chain", 200, "/chain"},
      {"/mine", 200, "/mine"},
      {"/mine/start", 200, "/mine/start"},
      {"/chain/", 404, "404 page not found\n"},
      {"/Mine", 404, "404 page not found\n"},
      {"/mine/start/", 404, "404 page not found\n"},
      {"/mine/stop", 404, "404 page not found\n"},
      {"//chain", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  // Calls the router directly without a server, so only the path lookup is tested here.
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "GET";
    req.path = c.path;
    HttpResponse res = router.Serve(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(HttpRouter, NotFoundOverTheWire) {
  Router router;
  router.Handle("/chain", [](const HttpRequest&) { return Text(200, "{}"); });
  ServerFixture fx([&](const HttpRequest& req) { return router.Serve(req); });
  HttpClient client;
  auto res = client.Get(fx.Url("/chain/"));
  ASSERT_TRUE(res.ok()) << res.status.message();
  EXPECT_EQ(res.code, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// ---------------------------------------------------------------------------
// Subtree-and-redirect router

class ServeMuxTest : public ::testing::Test {
 protected:
  // Every test gets a new router with these patterns. A handler answers with its own pattern, so
  // the body tells which one was chosen. Because "/" takes what no other pattern matches, nothing
  // here ends in a 404.
  void SetUp() override {
    for (const char* pattern : {"/", "/wallet", "/wallet/amount", "/blockchain/", "/wallet/info"}) {
      mux.Handle(pattern, [pattern](const HttpRequest&) { return Text(200, pattern); });
    }
  }
  // The path is expected decoded and without a query, as the server would pass it; the query goes
  // in without its question mark.
  HttpResponse Serve(std::string method, std::string path, std::string query = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    return mux.Serve(req);
  }
  ServeMux mux;
};

TEST_F(ServeMuxTest, RoutesAndRedirects) {
  // A pattern ending in a slash covers all that lies below it, the others match just themselves.
  // "/blockchain" is registered only with the slash and is redirected to it, while "/wallet/" has
  // no subtree and falls to "/". A path that changes when cleaned is redirected to the clean form.
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* handlerOrLocation;  // pattern that answered, or Location of a 301
  } cases[] = {
      {"GET", "/wallet", "", 200, "/wallet"},
      {"GET", "/wallet/amount", "", 200, "/wallet/amount"},
      {"GET", "/wallet/info", "", 200, "/wallet/info"},
      {"GET", "/wallet/", "", 200, "/"},              // no such subtree: the catch-all
      {"GET", "/wallet/hd/import", "", 200, "/"},
      {"GET", "/chain", "", 200, "/"},
      {"GET", "/", "", 200, "/"},
      {"GET", "/blockchain/", "", 200, "/blockchain/"},
      {"GET", "/blockchain/chain", "", 200, "/blockchain/"},
      {"POST", "/blockchain/mine/start", "", 200, "/blockchain/"},
      {"GET", "/blockchain", "", 301, "/blockchain/"},
      {"GET", "/blockchain", "x=1", 301, "/blockchain/?x=1"},
      {"GET", "//blockchain", "", 301, "/blockchain/"},
      {"GET", "//x", "", 301, "/x"},
      {"GET", "/a/../b", "", 301, "/b"},
      {"GET", "/./wallet", "", 301, "/wallet"},
      {"GET", "/blockchain/../wallet", "q=2", 301, "/wallet?q=2"},
      {"GET", "/blockchain//chain", "", 301, "/blockchain/chain"},
      {"GET", "/x/./", "", 301, "/x/"},
      {"GET", "/../..", "", 301, "/"},
      {"GET", "//a b", "", 301, "/a%20b"},
      {"GET", "/BLOCKCHAIN", "", 200, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    HttpResponse res = Serve(c.method, c.path, c.query);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 301) {
      // The location is escaped again and keeps the query: the decoded path "//a b" gives
      // "/a%20b", and "/blockchain" with "x=1" gives "/blockchain/?x=1".
      EXPECT_EQ(res.headers.Get("Location"), c.handlerOrLocation);
    } else {
      EXPECT_EQ(res.body, c.handlerOrLocation);
    }
  }
}

// A GET gets a short HTML page with the link, a HEAD the same type without the page, and other
// methods such as POST get neither type nor body.
TEST_F(ServeMuxTest, RedirectBodyDependsOnTheMethod) {
  HttpResponse get = Serve("GET", "/blockchain");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/blockchain/\">Moved Permanently</a>.\n\n");
  HttpResponse head = Serve("HEAD", "/blockchain");
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  HttpResponse post = Serve("POST", "/blockchain");
  EXPECT_FALSE(post.headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.status, 301);
  // The target is escaped for HTML inside the page: "&" becomes "&amp;" and the angle brackets
  // become "&lt;" and "&gt;". Unescaped, the query could break out of the link's attribute.
  HttpResponse amp = Serve("GET", "//a", "x=1&y=<2>");
  EXPECT_EQ(amp.body, "<a href=\"/a?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n");
}

// With no "/" pattern registered, a path outside every subtree has nothing to fall back on.
TEST(ServeMux, WithoutCatchAllUnknownPathsAreNotFound) {
  ServeMux mux;
  mux.Handle("/api/", [](const HttpRequest&) { return Text(200, "api"); });
  HttpRequest req;
  req.method = "GET";
  req.path = "/other";
  EXPECT_EQ(mux.Serve(req).status, 404);
  EXPECT_EQ(mux.Serve(req).body, "404 page not found\n");
  req.path = "/api/x";
  EXPECT_EQ(mux.Serve(req).body, "api");
}

TEST(ServeMux, LongestSubtreeWinsAndRedirectFollowsOverTheWire) {
  ServeMux mux;
  mux.Handle("/a/", [](const HttpRequest&) { return Text(200, "a"); });
  mux.Handle("/a/b/", [](const HttpRequest&) { return Text(200, "ab"); });
  HttpRequest req;
  req.method = "GET";
  req.path = "/a/b/c";
  EXPECT_EQ(mux.Serve(req).body, "ab");
  // "/a/bc" starts with "/a/b" but not with "/a/b/". Since the slash is part of the pattern, the
  // shorter "/a/" answers.
  req.path = "/a/bc";
  EXPECT_EQ(mux.Serve(req).body, "a");

  ServerFixture fx([&](const HttpRequest& r) { return mux.Serve(r); });
  HttpClientOptions noFollow;
  // With no redirects allowed, the client hands back the 301 itself, so its Location can be
  // checked.
  noFollow.maxRedirects = 0;
  auto raw = HttpClient(noFollow).Get(fx.Url("/a/b?k=v"));
  ASSERT_TRUE(raw.ok()) << raw.status.message();
  EXPECT_EQ(raw.code, 301);
  EXPECT_EQ(raw.headers.Get("Location"), "/a/b/?k=v");
  // The default client follows: "/a/b?k=v" leads to "/a/b/?k=v", which the inner subtree answers.
  auto followed = HttpClient().Get(fx.Url("/a/b?k=v"));
  ASSERT_TRUE(followed.ok()) << followed.status.message();
  EXPECT_EQ(followed.code, 200);
  EXPECT_EQ(followed.body, "ab");
}

// ---------------------------------------------------------------------------
// URL and content helpers

TEST(HttpHelpers, CleanPath) {
  // A trailing slash survives cleaning, but a final dot element leaves none: "/a/b/../" gives
  // "/a/" while "/a/b/.." gives "/a". Going above the root stays at the root, a missing leading
  // slash is added, and "..." is an ordinary name.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},          {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"/a//b", "/a/b"},    {"/a/./b", "/a/b"},   {"/a/../b", "/b"},
      {"/../a", "/a"},    {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},  {"a/b", "/a/b"},
      {"/a/...", "/a/..."}, {"/.", "/"},        {"/a/.", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(HttpHelpers, QueryParameterTakesTheFirstDecodedValue) {
  // A missing key and a key without a value both give an empty string, so callers cannot tell them
  // apart. In a query, "+" stands for a space, which makes "x+y%21" into "x y!".
  struct Case {
    const char* query;
    const char* key;
    const char* value;
  } cases[] = {
      {"blockchain_address=1abc", "blockchain_address", "1abc"},
      {"a=1&a=2", "a", "1"},
      {"a=x+y%21", "a", "x y!"},
      {"a", "a", ""},
      {"b=1", "a", ""},
      {"", "a", ""},
      {"a=%zz&a=ok", "a", "ok"},     // a pair that does not decode is skipped
      {"a=1;b=2&a=3", "a", "3"},     // so is one holding a semicolon
      {"x%20y=1", "x y", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryParameter(c.query, c.key), c.value) << c.query;
}

TEST(HttpHelpers, EscapeAndUnescapePath) {
  std::string out;
  // In a path "+" is an ordinary character and stays, unlike in a query. "%2F" becomes a plain
  // slash, so escaping the result again does not bring the original back.
  EXPECT_TRUE(UnescapePath("/a%2Fb+c%41", &out));
  EXPECT_EQ(out, "/a/b+cA");
  // An escape needs two hexadecimal digits: here one is missing, and in the next call "g" is not
  // one.
  EXPECT_FALSE(UnescapePath("/a%4", &out));
  EXPECT_FALSE(UnescapePath("/a%g1", &out));
  // Escaping works on the UTF-8 bytes, so "ü" becomes the two escapes %C3%BC. "?", "#" and "%"
  // have to be escaped because they would otherwise end the path or start an escape; the slash
  // stays as the separator.
  EXPECT_EQ(EscapePath("/a b/ü?#%~-_.:@=+,;$&"), "/a%20b/%C3%BC%3F%23%25~-_.:@=+,;$&");
}

TEST(HttpHelpers, DetectContentType) {
  struct Case {
    // Bodies with a zero byte are built with an explicit length, as the text would otherwise end
    // there. In "ab\x00" "cd" the literal is split because a hex escape takes in all hex digits
    // that follow, and "cd" would become part of it.
    std::string body;
    const char* type;
  } cases[] = {
      {"{\"message\":\"fail\"}", "text/plain; charset=utf-8"},
      {"\n <!doctype html><p>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<pre>x</pre>", "text/plain; charset=utf-8"},  // not a listed tag
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {std::string("ab\x00" "cd", 5), "application/octet-stream"},
      {"plain words\r\n\ttabbed", "text/plain; charset=utf-8"},
      {std::string(600, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},  // past 512 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.body), c.type) << c.body.substr(0, 20);
}

TEST(HttpHelpers, HeadersAreCaseInsensitiveAndMultiValued) {
  HttpHeaders h;
  // Both spellings name the same header, so the second Add appends a value and does not start a
  // new entry. Get returns the first value, Values all of them in the order they were added.
  h.Add("X-Varnak-Token", "a");
  h.Add("x-varnak-token", "b");
  EXPECT_EQ(h.Get("X-VARNAK-TOKEN"), "a");
  EXPECT_EQ(h.Values("x-Varnak-token"), (std::vector<std::string>{"a", "b"}));
  // Set replaces every earlier value, so "a" and "b" are both gone.
  h.Set("X-VARNAK-token", "c");
  EXPECT_EQ(h.Values("X-Varnak-Token"), (std::vector<std::string>{"c"}));
  h.Del("x-varnak-token");
  EXPECT_FALSE(h.Has("X-Varnak-Token"));
  // Get gives an empty string for a missing header; only Has can tell it from a header that is
  // present but empty.
  EXPECT_EQ(h.Get("X-Varnak-Token"), "");
}

}  // namespace
}  // namespace varnak
