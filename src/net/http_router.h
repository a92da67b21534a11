// The two routers: exact paths for the node API, a subtree-and-redirect
// router for the wallet server.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_message.h"

namespace varnak {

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

}  // namespace varnak
