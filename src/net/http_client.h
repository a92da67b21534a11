// The HTTP client the node uses to talk to peers, the bootstrap service and
// its own API: plain HTTP/1.1 only, one connection per request, a total time
// limit per request covering name look-up, connecting, sending and reading the
// whole answer, and a cap on the answer body.
//
// A call blocks its caller until the answer is read or the limit passes. The
// client holds no connection state, so one HttpClient may be used from many
// threads at once; callers that want to reach several peers at the same time
// run one call per thread of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"
#include "net/http_headers.h"
#include "net/http_message.h"  // the body and header limits

namespace varnak {

inline constexpr std::chrono::milliseconds DEFAULT_HTTP_TIMEOUT{std::chrono::seconds(10)};

struct HttpClientOptions {
  // Total time for one call, redirects included. Zero means no limit.
  std::chrono::milliseconds timeout = DEFAULT_HTTP_TIMEOUT;
  // Largest answer body accepted; a longer one fails the call.
  uint64_t maxBodyBytes = LARGE_BODY_LIMIT;
  // Redirects (301, 302, 303, 307, 308) followed before giving up; 0 returns
  // the redirect answer itself.
  int maxRedirects = 10;
};

// A URL the client can send to: "http://host[:port][/path][?query]".
struct HttpUrl {
  std::string host;        // name or address, IPv6 without brackets
  uint16_t port = 80;
  std::string hostHeader;  // the authority as written, for the Host header
  std::string target;      // path and query, "/" at least
};

// Reads an http URL. Fails with a message on anything else: another scheme
// ("https" included: this client speaks plain HTTP only), a missing host, a
// bad port or characters a host may not hold. A caller that must skip peers
// whose address does not even form a URL tests it here first.
Status ParseHttpUrl(std::string_view url, HttpUrl* out);

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, every value; Host, Content-Length and Transfer-Encoding
  // are set by the client itself.
  HttpHeaders headers;
  std::string body;
  // Sends "Accept-Encoding: gzip" and decodes a gzip answer (Content-Encoding
  // gzip) within maxBodyBytes; the answer then reads as an identity one, its
  // Content-Encoding and Content-Length removed. A gzip body that does not
  // decode, or decodes past the cap, fails the call. Off: nothing is asked
  // and every answer is left as it came.
  bool acceptGzip = false;
};

struct HttpClientResponse {
  // Failure to form, send or read the request, or the time limit: the message
  // reads like `Put "http://127.0.0.1:5002/transactions": dial tcp
  // 127.0.0.1:5002: connect: connection refused`. An answer with any status
  // code is a success here.
  Status status;
  int code = 0;  // the HTTP status code when status is ok
  HttpHeaders headers;
  std::string body;

  bool ok() const { return status.ok(); }
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  HttpClientResponse Do(const HttpClientRequest& request) const;
  // The same exchange over the caller's body bytes, which are sent without
  // being copied (a proxy passes on a body it has already read).
  HttpClientResponse Do(std::string_view method, std::string_view url, const HttpHeaders& headers,
                        std::string_view body) const;
  HttpClientResponse Get(std::string_view url) const;
  // contentType may be empty: no Content-Type header is sent then.
  HttpClientResponse Post(std::string_view url, std::string_view body, std::string_view contentType) const;
  HttpClientResponse Put(std::string_view url, std::string_view body, std::string_view contentType) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientResponse Send(std::string_view method, std::string_view url, const HttpHeaders& headers,
                          std::string_view body) const;
  HttpClientOptions options_;
};

}  // namespace varnak
