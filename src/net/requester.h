// One HTTP exchange as the ledger and the peer registry need it: plain HTTP
// with a total time limit (10 seconds in the node). Node assembly backs it with
// the HTTP client; tests can substitute their own.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/status.h"
#include "net/http_headers.h"

namespace varnak {

struct HttpReply {
  Status status;  // not ok when no answer arrived (connection error, time limit)
  int code = 0;
  std::string body;
  // The answer's header fields; empty from a requester that does not pass them on.
  HttpHeaders headers{};
};

// method is "GET", "POST" or "PUT"; a POST/PUT body is sent as application/json.
using HttpRequester =
    std::function<HttpReply(const std::string& method, const std::string& url, const std::string& body)>;

// The same exchange with request header fields and the gzip coding, as the
// conditional "/chain" fetch of conflict resolution needs it.
struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::string body;  // POST/PUT: sent as application/json
  HttpHeaders headers{};
  // Ask for gzip; a gzip answer comes back decoded, within the body limit.
  bool acceptGzip = false;
};
using HttpCallRequester = std::function<HttpReply(const HttpCall&)>;

// A plain requester seen as a call requester: the header fields and the gzip
// wish are not sent, so every exchange goes as with a peer that ignores them.
inline HttpCallRequester CallsThrough(HttpRequester plain) {
  if (!plain) return nullptr;
  return [plain = std::move(plain)](const HttpCall& c) { return plain(c.method, c.url, c.body); };
}

// A call requester used for plain exchanges.
inline HttpRequester PlainThrough(HttpCallRequester calls) {
  if (!calls) return nullptr;
  return [calls = std::move(calls)](const std::string& method, const std::string& url, const std::string& body) {
    HttpCall c;
    c.method = method;
    c.url = url;
    c.body = body;
    return calls(c);
  };
}

}  // namespace varnak
