// The wallet server: the node's second HTTP service. It serves the browser
// page and its libraries, and a small JSON API with which the page or a local
// program creates and imports wallets, lists derived addresses, asks for
// balances, sends payments and reaches the node API through "/blockchain/".
//
// The API routes are guarded: with an access token configured only requests
// carrying it in "X-Varnak-Token" pass; without one, a request passes when it
// has no Origin or an Origin naming exactly the Host it was sent to.
//
// The record is filled before Run and never changed afterwards, so handlers
// read it from many threads without a lock; the node's HD wallet is read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "wallet/hd_wallet.h"

namespace varnak {

// Every call the wallet server makes to the node API ends within this limit.
inline constexpr std::chrono::milliseconds WALLET_NODE_TIMEOUT{std::chrono::seconds(30)};

class WalletServer {
 public:
  // A server for port that reaches the node API at gateway ("http://host:port",
  // no trailing slash), with an empty route table, no wallet and no token.
  static std::unique_ptr<WalletServer> NewWalletServer(uint16_t port, std::string gateway);
  ~WalletServer();
  WalletServer(const WalletServer&) = delete;
  WalletServer& operator=(const WalletServer&) = delete;

  // Setters used by node assembly before Run; each only stores its value.
  void SetLocalWallet(std::shared_ptr<const HDWallet> hd);
  void SetAuthToken(std::string token);
  // The listen address (the -bind setting; default 127.0.0.1).
  void SetBindAddress(std::string address);
  // A folder whose index.html replaces the built-in page (-templates).
  void SetTemplatesDir(std::string dir);

  const std::string& Gateway() const { return gateway; }
  uint16_t Port() const { return port; }
  // The port actually listened on once Start succeeded (Port() may be 0 in
  // tests, which then pick a free one).
  uint16_t ListeningPort() const;

  // Registers the routes and opens the listener; serving goes on in the
  // background. The error text on failure (for example "listen tcp
  // 127.0.0.1:8080: bind: address already in use").
  Status Start();
  // Start, then serve until the process ends. A listener failure is logged
  // and ends the process with status 1. Never returns.
  [[noreturn]] void Run();
  // Stops serving (tests). Idempotent.
  void Stop();

  // The composed handler: the router behind the guards (the body limit is
  // applied by the server core while it reads the request).
  HttpResponse Serve(const HttpRequest& request) const;

  // Page and wallets.
  HttpResponse Index(const HttpRequest& r) const;
  HttpResponse Wallet(const HttpRequest& r) const;
  HttpResponse ImportHDWallet(const HttpRequest& r) const;
  HttpResponse DeriveAddresses(const HttpRequest& r) const;
  HttpResponse LocalWalletInfo(const HttpRequest& r) const;
  // Balance, payments and forwarding to the node.
  HttpResponse WalletAmount(const HttpRequest& r) const;
  HttpResponse CreateTransaction(const HttpRequest& r) const;
  HttpResponse CreateHDTransaction(const HttpRequest& r) const;
  HttpResponse LocalWalletSend(const HttpRequest& r) const;
  HttpResponse BlockchainProxy(const HttpRequest& r) const;
  // The page's libraries under "/assets/".
  HttpResponse Assets(const HttpRequest& r) const;

  bool isTrustedRequest(const HttpRequest& r) const;

 private:
  WalletServer(uint16_t port, std::string gateway);
  void setupRoutes();
  HttpHandler guard(HttpHandler next) const;
  HttpHandler openHandler(HttpHandler next) const;
  // POSTs a signed payment to the node's "/transactions".
  HttpClientResponse postSignedTransaction(const std::string& body) const;

  uint16_t port = 0;
  std::string gateway;
  std::shared_ptr<ServeMux> mux;
  std::shared_ptr<const HDWallet> hdWallet;
  std::string authToken;
  std::string bindAddress = "127.0.0.1";
  std::string templatesDir;
  HttpClient client;
  std::unique_ptr<HttpServer> server;
};

// The host and port of an Origin value exactly as written ("127.0.0.1:8080"
// from "http://127.0.0.1:8080"), or nullopt when the value does not parse as
// a URL with an authority ("null", "localhost:8080", control bytes, a bad
// port).
std::optional<std::string> OriginHost(std::string_view origin);

// Whether a raw query may be passed on to the node unchanged: no byte below
// 0x21, no DEL and no '#', so it cannot end the request line, split the
// target or cut the URL short.
bool ForwardableQuery(std::string_view rawQuery);

// The node URL a "/blockchain/..." request is forwarded to: the gateway, the
// decoded path minus its leading "/blockchain" escaped again with EscapePath
// (so no decoded byte can leave the path), and "?" with the raw query when it
// is not empty. The caller has checked the query with ForwardableQuery.
std::string ProxyTarget(std::string_view gateway, std::string_view decodedPath, std::string_view rawQuery);

// Header names a proxy does not pass on: the hop-by-hop fields and the
// framing and Host fields the client sets itself.
bool IsHopByHopHeader(std::string_view name);

}  // namespace varnak
