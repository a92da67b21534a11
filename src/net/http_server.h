// The HTTP/1.1 server core shared by the node API and the wallet server: an
// asynchronous listener with per-request time and size limits. The request and
// answer records its handlers see (http_message.h), the two routers
// (http_router.h) and the URL codec (url_codec.h) come with this header.
//
// Connections are served on a small pool of io threads; each request's handler
// runs on a worker thread of its own, so a handler that takes minutes (a proof
// of work, a round of conflict resolution) delays neither other requests nor
// other connections. Slow routes can be given a lane of their own with a few
// threads, so that however many of them wait, cheap routes still find a
// thread. Thousands of idle keep-alive connections cost no threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "net/http_content_type.h"
#include "net/http_headers.h"
#include "net/http_message.h"
#include "net/http_router.h"
#include "net/url_codec.h"

namespace varnak {

// The current time as an HTTP date ("Tue, 15 Dec 2026 12:00:00 GMT"); the
// text is this thread's, valid until its next call.
const std::string& HttpDate();

// Reads one request head (start line and header fields, up to and including
// the blank line) from bytes exactly as a connection does, into the method,
// target, rawPath, query, path, headers and host of *out. False when the
// bytes do not hold one complete, well-formed head within maxHeaderBytes, or
// its target does not split or decode (the server answers 400 or 431 then).
bool ParseRequestHead(std::string_view bytes, HttpRequest* out, uint64_t maxHeaderBytes = MAX_HEADER_BYTES);

struct HttpServerOptions {
  // Time from the start of a request (accept, or the first byte after an idle
  // keep-alive wait) until its header block is read.
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  // Time from the start of a request until header and body are read.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(15)};
  // Time from the end of the request header until the answer is written.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  uint64_t maxHeaderBytes = MAX_HEADER_BYTES;
  BodyLimitChooser bodyLimit = limitBody;
  // io threads; 0 chooses max(2, hardware threads).
  unsigned ioThreads = 0;
  // Most handler threads at once; later requests wait for a free one.
  unsigned maxHandlerThreads = 512;
  // Lanes keep slow routes from taking every handler thread: laneOf names the
  // lane of a request (0 when unset or out of range), lane 0 has
  // maxHandlerThreads threads and lane i > 0 has laneThreads[i - 1]. A request
  // waits only for a free thread of its own lane.
  std::function<size_t(const HttpRequest&)> laneOf;
  std::vector<unsigned> laneThreads;
  // Requests for which runsInline is true skip the lanes: their handler runs
  // on the io thread that read them, saving the hand-off to a handler thread
  // and back. Only for handlers that cannot block (no lock that is held across
  // slow work, no network, no disk) and finish in microseconds: while one
  // runs, the other connections of its io thread wait.
  std::function<bool(const HttpRequest&)> runsInline;
  // Request bodies held at once by all requests of this server together, in
  // bytes. A request counts its declared length (a chunked body its path's
  // limit) from the end of its header until its handler has returned; one
  // that would pass the budget is answered 503 without its body being read.
  // 0 means no budget.
  uint64_t maxBodyBytesInFlight = 256ull * 1024 * 1024;
  // Descriptors below the open-file limit that connections may not take: the
  // rest of the process needs them (peer calls, the chain and wallet files,
  // handler threads), and a process with none left fails at whatever asks
  // next. The connections of every server in the process count together; at
  // limit - reserve of them (the reserve is at most half the limit), new
  // clients wait in the listen queue and are accepted as connections close.
  uint64_t descriptorReserve = 256;
  // The server's name in the metrics ("node", "wallet"); empty: not counted.
  // metricsRoutes are the exact paths counted as routes of their own (any
  // other path counts as "other"); with metricsPeerBytes, request and answer
  // bodies also count as bytes exchanged with peers.
  std::string metricsName;
  std::vector<std::string> metricsRoutes;
  bool metricsPeerBytes = false;
};

// Raises the soft limit on open files to the hard limit and returns the soft
// limit in force afterwards (0 when it cannot be read). Idle connections each
// hold a descriptor; the usual soft limit of 1,024 is soon reached.
uint64_t RaiseOpenFileLimit();

// Connections open in every server of this process.
uint64_t HttpServerOpenConnections();

// The server. Construct with the handler, Listen, and it serves on background
// threads until Stop or destruction.
//
// What the layer answers on its own, without calling the handler:
//  - a header block over maxHeaderBytes: 431 and the connection closes;
//  - a body that does not fit in maxBodyBytesInFlight now: 503 and close;
//  - a malformed request or a target that does not decode: 400 and close;
//  - a client too slow for the header or request limit, or gone: the
//    connection is dropped.
// While the connections hold every descriptor they may (descriptorReserve),
// or the process has none left, no connection is accepted: new clients wait
// in the listen queue, unanswered but not refused, and the wait is logged.
// An answer whose handler set no Content-Type gets DetectContentType of its
// body (none for an empty body); every answer gets Date and Content-Length.
// An answer that cannot be written within writeTimeout is dropped with its
// connection; the handler's work stands.
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds bindAddress:port (an IP address, a host name, or empty for every
  // interface; port 0 picks a free port) and starts serving. On failure the
  // Status carries the error text, for example
  // "listen tcp 127.0.0.1:5001: bind: address already in use".
  Status Listen(std::string_view bindAddress, uint16_t port);
  // The port actually bound (after Listen succeeded), else 0.
  uint16_t Port() const;
  // Stops accepting, waits for running handlers to return, drops every
  // connection and joins the threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnak
