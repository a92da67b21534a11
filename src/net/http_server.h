// The HTTP/1.1 server core shared by the node API and the wallet server: an
// asynchronous listener with per-request time and size limits, the request and
// answer records its handlers see, and the two routers (exact paths for the
// node API, a subtree-and-redirect router for the wallet server).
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

#include "core/json_reader.h"  // EqualFoldAscii
#include "core/status.h"

namespace varnak {

// Request-body limits chosen by limitBody.
inline constexpr uint64_t LARGE_BODY_LIMIT = 64ull * 1024 * 1024;  // 67,108,864
inline constexpr uint64_t SMALL_BODY_LIMIT = 1ull * 1024 * 1024;   // 1,048,576
// Largest request header block (start line and fields).
inline constexpr uint64_t MAX_HEADER_BYTES = 1ull * 1024 * 1024;

// The body limit of a request, from its decoded path compared byte for byte:
// 64 MiB for "/chain", "/consensus" and "/submit" (whole chains travel there),
// 1 MiB for every other path, including paths that have no route. Both servers
// use this table.
uint64_t limitBody(std::string_view path);

// Header fields in arrival order. Names compare without regard to ASCII letter
// case; a name may carry several values.
class HttpHeaders {
 public:
  // The first value of name, or the empty text when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};


struct HttpRequest {
  std::string method;   // as sent, case kept ("GET", "OPTIONS", ...)
  std::string target;   // the request target as sent
  std::string path;     // decoded path, without the query
  std::string rawPath;  // the path as sent (percent escapes kept)
  std::string query;    // raw query text after '?', without the '?'
  HttpHeaders headers;
  std::string host;     // the Host header
  // The body, read in full before the handler runs, or the bytes read before
  // the body limit was hit.
  std::string body;
  // The body was longer than the path's limit. A handler that decodes the body
  // answers such a request as it answers an undecodable body; the connection
  // is closed after the answer.
  bool bodyTooLarge = false;
  std::string remoteAddress;  // "ip:port" of the client ("[v6]:port" for IPv6)
  // When the request's header had been read: a handler that shares work in
  // flight shares what was in flight then, however long it queued.
  std::chrono::steady_clock::time_point received{};

  // The first value of the query parameter key, decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using BodyLimitChooser = std::function<uint64_t(std::string_view path)>;

// An answer with a plain-text body: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and text followed by a newline.
HttpResponse HttpErrorResponse(std::string_view text, int status);
// The router's not-found answer: 404 "404 page not found\n", plain text.
HttpResponse NotFoundResponse();
// A redirect to url with the given 3xx status: the Location header; for GET
// and HEAD a text/html type, and for GET a short link body.
HttpResponse RedirectResponse(const HttpRequest& request, std::string_view url, int status);

// The content type the server gives an answer whose handler set none: the
// first 512 bytes are sniffed (HTML, XML, a few image and archive signatures,
// otherwise text/plain; charset=utf-8 unless binary bytes appear).
std::string DetectContentType(std::string_view body);

// The current time as an HTTP date ("Tue, 15 Dec 2026 12:00:00 GMT").
std::string HttpDate();

// Decodes %XX escapes of a path. False on a malformed escape. '+' is kept.
bool UnescapePath(std::string_view in, std::string* out);
// Decodes a query component: %XX escapes and '+' as a blank. False on a
// malformed escape.
bool UnescapeQueryComponent(std::string_view in, std::string* out);
// Escapes a decoded path for a URL: everything but letters, digits and
// - _ . ~ $ & + , / : ; = @ is written as %XX.
std::string EscapePath(std::string_view path);
// Encodes a text as one query component: letters, digits and - _ . ~ kept,
// a blank as '+', every other byte as %XX.
std::string QueryEscape(std::string_view text);
// The first value of key in a raw query text ("a=1&b=2"), decoded; empty when
// absent. A pair with a malformed escape or a ';' is skipped.
std::string QueryParameter(std::string_view rawQuery, std::string_view key);
// The canonical form of a URL path: rooted, no empty, "." or ".." segments,
// a trailing slash kept when the path had one.
std::string CleanPath(std::string_view path);

// Reads one request head (start line and header fields, up to and including
// the blank line) from bytes exactly as a connection does, into the method,
// target, rawPath, query, path, headers and host of *out. False when the
// bytes do not hold one complete, well-formed head within maxHeaderBytes, or
// its target does not split or decode (the server answers 400 or 431 then).
bool ParseRequestHead(std::string_view bytes, HttpRequest* out, uint64_t maxHeaderBytes = MAX_HEADER_BYTES);

// Exact-path routing, as the node API uses: a request reaches the handler
// registered for exactly its path, case-sensitively; any other path gets
// NotFoundResponse(). Register every route before serving; Serve is then safe
// from many threads.
class Router {
 public:
  void Handle(std::string path, HttpHandler handler);
  HttpResponse Serve(const HttpRequest& request) const;

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

// Pattern routing, as the wallet server uses:
//  - a pattern without a trailing slash matches exactly that path;
//  - a pattern with a trailing slash ("/blockchain/") matches every path that
//    begins with it, the longest such pattern winning; "/" is the catch-all;
//  - a path whose subtree pattern exists but which lacks the slash
//    ("/blockchain") is redirected with 301 to the pattern;
//  - a path not in canonical form ("//x", "/./x", "/a/../b") is redirected
//    with 301 to CleanPath of it; redirects keep the raw query;
//  - no match at all: NotFoundResponse().
// Register every pattern before serving; Serve is then safe from many threads.
class ServeMux {
 public:
  void Handle(std::string pattern, HttpHandler handler);
  HttpResponse Serve(const HttpRequest& request) const;

 private:
  const HttpHandler* match(std::string_view path) const;
  bool shouldRedirectToSlash(std::string_view path) const;
  std::map<std::string, HttpHandler, std::less<>> exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, HttpHandler>> subtrees_;
};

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
  // Request bodies held at once by all requests of this server together, in
  // bytes. A request counts its declared length (a chunked body its path's
  // limit) from the end of its header until its handler has returned; one
  // that would pass the budget is answered 503 without its body being read.
  // 0 means no budget.
  uint64_t maxBodyBytesInFlight = 256ull * 1024 * 1024;
};

// Raises the soft limit on open files to the hard limit and returns the soft
// limit in force afterwards (0 when it cannot be read). Idle connections each
// hold a descriptor; the usual soft limit of 1,024 is soon reached.
uint64_t RaiseOpenFileLimit();

// The server. Construct with the handler, Listen, and it serves on background
// threads until Stop or destruction.
//
// What the layer answers on its own, without calling the handler:
//  - a header block over maxHeaderBytes: 431 and the connection closes;
//  - a body that does not fit in maxBodyBytesInFlight now: 503 and close;
//  - a malformed request or a target that does not decode: 400 and close;
//  - a client too slow for the header or request limit, or gone: the
//    connection is dropped.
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
