// What the HTTP server and client count: requests by route and status class
// (strangers' paths as "other"), latency, requests refused by a limit, and
// body bytes by route on both sides.
#include "net/http_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/metrics.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace varnak {
namespace {

// The value of one series (as written, labels and all) in the process's
// metrics text; 0 when it is not there yet.
double Value(const std::string& series) {
  // The added line break lets a series on the very first line match too. Searching for a line
  // break before and a space after keeps a longer name from matching.
  const std::string text = "\n" + metrics::Default().Render();
  const size_t at = text.find("\n" + series + " ");
  // Skips the line break, the series and the space, hence size + 2: in "\na 3" the series "a" is
  // found at 0 and its number starts at 3. Returning 0 for an absent series lets callers take
  // differences before its first count.
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// The metrics belong to the whole process and keep counts from other tests, so each case compares
// values before and after its own request.
TEST(HttpMetricsTest, ServerCountsRoutesClassesLimitsAndBodies) {
  HttpServerOptions options;
  options.metricsName = "unit";
  // Only these paths may appear as route labels; the others share "other", which keeps the number
  // of series bounded whatever clients ask for.
  options.metricsRoutes = {"/a", "/chain"};
  options.metricsPeerBytes = true;
  options.maxHeaderBytes = 4096;
  // The same 64 bytes for every path: the 10-byte body below passes and the 100-byte one does not.
  options.bodyLimit = [](std::string_view) -> uint64_t { return 64; };
  HttpServer server(
      [](const HttpRequest& req) {
        HttpResponse res;
        const bool listed = req.path == "/a" || req.path == "/chain";
        // The size flag is tested first, so an oversized body on the listed "/a" gives 413 and not
        // 200.
        res.status = req.bodyTooLarge ? 413 : listed ? 200 : 404;
        // The lengths of these bodies, 6 and 2, are the bodyOut values in the table.
        res.body = res.status == 200 ? "answer" : "no";
        return res;
      },
      options);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  HttpClient client;

  struct Case {
    const char* name;
    std::string method, path, body;
    size_t headerBytes;  // of one extra header field
    int code;
    // An empty limit means that no limit is expected to trigger, and that check is skipped.
    std::string route, codeClass, limit;  // the series each request must move
    // Body bytes as the server sees them, without headers. The refused 100-byte body counts as 0
    // received, and the 431 answer sends its 35-character status text.
    double bodyIn, bodyOut;
  } cases[] = {
      {"a listed route", "GET", "/a", "", 0, 200, "/a", "2xx", "", 0, 6},
      {"a body on a listed route", "POST", "/chain", "0123456789", 0, 200, "/chain", "2xx", "", 10, 6},
      {"a stranger's path", "GET", "/x\"y", "", 0, 404, "other", "4xx", "", 0, 2},
      {"a body over the limit", "POST", "/a", std::string(100, 'b'), 0, 413, "/a", "4xx", "body", 0, 2},
      // Answered by the server layer before the path is known: no route.
      {"a header over the limit", "GET", "/a", "", 8192, 431, "other", "4xx", "headers", 0,
       double(std::string_view("431 Request Header Fields Too Large").size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Value searches the rendered text, so label order and quoting must match the output exactly.
    const std::string requests =
        "varnak_http_requests_total{server=\"unit\",route=\"" + c.route + "\",code=\"" + c.codeClass + "\"}";
    // The _count series of a histogram grows by one per observation, so it can be checked without
    // knowing how long a request took.
    const std::string latency =
        "varnak_http_request_duration_seconds_count{server=\"unit\",route=\"" + c.route + "\"}";
    const std::string limited = "varnak_http_limited_requests_total{server=\"unit\",limit=\"" + c.limit + "\"}";
    const std::string in = "varnak_peer_sync_received_bytes_total{side=\"server\",route=\"" + c.route + "\"}";
    const std::string out = "varnak_peer_sync_sent_bytes_total{side=\"server\",route=\"" + c.route + "\"}";
    const double requestsBefore = Value(requests), latencyBefore = Value(latency), limitedBefore = Value(limited),
                 inBefore = Value(in), outBefore = Value(out);
    HttpHeaders headers;
    if (c.headerBytes > 0) headers.Set("X-Filler", std::string(c.headerBytes, 'h'));
    HttpClientResponse r = client.Do(c.method, base + c.path, headers, c.body);
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.code);
    // Read straight after the client returns, so the server must have counted the request by the
    // time its answer is complete.
    EXPECT_EQ(Value(requests) - requestsBefore, 1);
    EXPECT_EQ(Value(latency) - latencyBefore, 1);
    if (!c.limit.empty()) {
      EXPECT_EQ(Value(limited) - limitedBefore, 1);
    }
    EXPECT_EQ(Value(in) - inBefore, c.bodyIn);
    EXPECT_EQ(Value(out) - outBefore, c.bodyOut);
  }
  // Nothing a stranger sends becomes a label.
  EXPECT_EQ(metrics::Default().Render().find("/x\\\"y"), std::string::npos);
  server.Stop();
}

TEST(HttpMetricsTest, ClientCountsBodiesByTheRouteItAskedFor) {
  HttpServer server(
      [](const HttpRequest&) {
        HttpResponse res;
        res.status = 200;
        res.body = std::string(1000, 'c');
        return res;
      },
      HttpServerOptions{});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  RegisterHttpClientMetrics();
  // The label comes from the path without its query, and a path outside the known routes becomes
  // "other".
  struct Case {
    std::string path;
    std::string route;
  } cases[] = {{"/chain", "/chain"}, {"/transactions?x=1", "/transactions"}, {"/somewhere/else", "other"}};
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Client and server share one process and one registry, so the side label keeps their counts
    // apart. Sent on this side is the request body, received is the answer.
    const std::string sent = "varnak_peer_sync_sent_bytes_total{side=\"client\",route=\"" + c.route + "\"}";
    const std::string received = "varnak_peer_sync_received_bytes_total{side=\"client\",route=\"" + c.route + "\"}";
    const double sentBefore = Value(sent), receivedBefore = Value(received);
    // 30 bytes out and 1000 back differ, so swapped directions would show.
    HttpClientResponse r = client.Post(base + c.path, std::string(30, 'p'), "application/json");
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(Value(sent) - sentBefore, 30);
    EXPECT_EQ(Value(received) - receivedBefore, 1000);
  }
  EXPECT_EQ(PeerRouteLabel("/peers?x"), "/peers");
  // The whole path must match: "/chain/x" does not count as "/chain" just because it starts that
  // way.
  EXPECT_EQ(PeerRouteLabel("/chain/x"), "other");
  server.Stop();
}

}  // namespace
}  // namespace varnak
