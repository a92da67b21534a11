// Path handling of both routers: escapes, the canonical path, the node API's
// exact routes and the wallet server's patterns with their redirects.
// Input: the method, a newline, then the raw request target.
#include <string>

#include "fuzz_support.h"
#include "net/http_server.h"

namespace {

using namespace varnak;

HttpHandler Named(std::string name) {
  return [name](const HttpRequest&) {
    HttpResponse r;
    r.body = name;
    return r;
  };
}

const Router& NodeRouter() {
  static const Router* router = [] {
    auto* r = new Router();
    for (const char* p : {"/", "/chain", "/transactions", "/peers", "/block/latest", "/mine"}) r->Handle(p, Named(p));
    return r;
  }();
  return *router;
}

const ServeMux& WalletMux() {
  static const ServeMux* mux = [] {
    auto* m = new ServeMux();
    for (const char* p : {"/", "/wallet", "/transaction/hd", "/blockchain/", "/blockchain/deep/", "/assets/"})
      m->Handle(p, Named(p));
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [method, target] = fuzz::SplitAt(fuzz::AsText(data, size), '\n');
  HttpRequest req;
  req.method = std::string(method);
  req.target = std::string(target);
  const size_t q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  // The server hands the routers an origin-form path, the empty path of an
  // absolute-form target without one, or "*".
  if (!req.rawPath.empty() && req.rawPath[0] != '/' && req.rawPath != "*") return 0;
  if (!UnescapePath(req.rawPath, &req.path)) return 0;

  const std::string clean = CleanPath(req.path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(CleanPath(clean) == clean);
  std::string unescaped;
  FUZZ_CHECK(UnescapePath(EscapePath(req.path), &unescaped) && unescaped == req.path);

  const HttpResponse node = NodeRouter().Serve(req);
  FUZZ_CHECK(node.status == 200 || node.status == 404);
  if (node.status == 200) FUZZ_CHECK(node.body == req.path);

  const HttpResponse wallet = WalletMux().Serve(req);
  if (wallet.status == 301) {
    // The redirect target is canonical: following it never redirects again,
    // and it stays on this server (a path, not "//host").
    const std::string location = wallet.headers.Get("Location");
    FUZZ_CHECK(location.size() >= 1 && location[0] == '/');
    FUZZ_CHECK(location.size() < 2 || location[1] != '/');
    HttpRequest next = req;
    const size_t lq = location.find('?');
    next.rawPath = location.substr(0, lq);
    next.query = lq == std::string::npos ? "" : location.substr(lq + 1);
    FUZZ_CHECK(UnescapePath(next.rawPath, &next.path));
    FUZZ_CHECK(WalletMux().Serve(next).status != 301);
  } else if (wallet.status == 200 && !req.path.empty() && req.path[0] == '/') {
    FUZZ_CHECK(req.path.starts_with(wallet.body) || req.path == wallet.body);
  }
  return 0;
}
