// One HTTP exchange as the ledger and the peer registry need it: plain HTTP
// with a total time limit (10 seconds in the node). Node assembly backs it with
// the HTTP client; tests can substitute their own.
#pragma once

#include <functional>
#include <string>

#include "core/status.h"

namespace varnak {

struct HttpReply {
  Status status;  // not ok when no answer arrived (connection error, time limit)
  int code = 0;
  std::string body;
};

// method is "GET", "POST" or "PUT"; a POST/PUT body is sent as application/json.
using HttpRequester =
    std::function<HttpReply(const std::string& method, const std::string& url, const std::string& body)>;

}  // namespace varnak
