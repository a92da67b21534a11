// The request and answer records that handlers of both servers see, the
// request-body limits, and the answers the HTTP layer makes on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/open_file.h"
#include "core/status.h"
#include "net/http_headers.h"

namespace varnak {

// Request-body limits chosen by limitBody.
inline constexpr uint64_t LARGE_BODY_LIMIT = 64ull * 1024 * 1024;  // 67,108,864
inline constexpr uint64_t SMALL_BODY_LIMIT = 1ull * 1024 * 1024;   // 1,048,576
// Blocks a peer pushes ("POST /blocks"): one range of blocks.
inline constexpr uint64_t BLOCK_PUSH_BODY_LIMIT = 16ull * 1024 * 1024;
// Largest request header block (start line and fields).
inline constexpr uint64_t MAX_HEADER_BYTES = 1ull * 1024 * 1024;

// The body limit of a request, from its decoded path compared byte for byte:
// 64 MiB for "/chain", "/consensus" and "/submit" (whole chains travel there),
// 1 MiB for every other path, including paths that have no route. Both servers
// use this table.
uint64_t limitBody(std::string_view path);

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

// An answer body written out from a file as the connection takes it, never
// held whole in memory: prefix, then `length` bytes of the file from
// `offset`, then suffix. The file's bytes in that range must not change while
// an answer holds it.
struct HttpFileBody {
  std::string prefix;
  std::shared_ptr<const OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string suffix;

  uint64_t Size() const { return prefix.size() + length + suffix.size(); }
  // The whole body in one string (for small bodies and tests).
  Status ReadAll(std::string* out) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body comes from here and `body` stays empty.
  std::shared_ptr<const HttpFileBody> fileBody;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using BodyLimitChooser = std::function<uint64_t(std::string_view path)>;

// An answer with a plain-text body: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and text followed by a newline.
HttpResponse HttpErrorResponse(std::string_view text, int status);
// An answer with a JSON body: Content-Type "application/json".
HttpResponse HttpJsonResponse(int status, std::string body);
// The router's not-found answer: 404 "404 page not found\n", plain text.
HttpResponse NotFoundResponse();
// A redirect to url with the given 3xx status: the Location header; for GET
// and HEAD a text/html type, and for GET a short link body.
HttpResponse RedirectResponse(const HttpRequest& request, std::string_view url, int status);

}  // namespace varnak
