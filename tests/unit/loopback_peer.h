// Real peers for fork-choice and checkpoint tests: an HTTP server on
// 127.0.0.1 (free port) answering "/chain" and "/checkpoint" as a node does,
// the ledger's requester backed by the real HTTP client, and a fixed peer list.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "ledger/blockchain.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/peer_provider.h"
#include "node/standalone_server.h"

namespace varnak::testing {

// The ledger's HTTP exchange exactly as node assembly makes it.
inline HttpRequester ClientRequester(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return NewHttpRequester(timeout);
}

class StaticPeers : public PeerProvider {
 public:
  explicit StaticPeers(std::vector<std::string> peers) : peers_(std::move(peers)) {}
  std::vector<std::string> GetActiveNodes() override { return peers_; }

 private:
  std::vector<std::string> peers_;
};

inline HttpResponse TextAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// One peer on 127.0.0.1. Each path is answered by the handler set for it
// (404 otherwise); every request is counted by path.
class LoopbackPeer {
 public:
  LoopbackPeer() : server_([this](const HttpRequest& r) { return Serve(r); }, Options()) {
    status_ = server_.Listen("127.0.0.1", 0);
  }
  ~LoopbackPeer() { server_.Stop(); }

  bool listening() const { return status_.ok(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  void On(const std::string& path, HttpHandler handler) {
    MutexLock lock(&mu_);
    handlers_[path] = std::move(handler);
  }
  // Answers "/chain" and "/checkpoint" from a ledger, as a node does.
  void ServeLedger(std::shared_ptr<Blockchain> ledger) {
    On("/chain", [ledger](const HttpRequest&) { return TextAnswer(200, ledger->ChainJSON()); });
    On("/checkpoint", [ledger](const HttpRequest&) {
      auto cp = ledger->Checkpoint();
      return cp ? TextAnswer(200, cp->MarshalJSON()) : TextAnswer(404, "{\"message\":\"no checkpoint\"}");
    });
  }
  void ServeCheckpoint(const Checkpoint& cp) {
    const std::string body = cp.MarshalJSON();
    On("/checkpoint", [body](const HttpRequest&) { return TextAnswer(200, body); });
  }
  int Requests(const std::string& path) const {
    MutexLock lock(&mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // Every requested path, in arrival order.
  std::vector<std::string> Paths() const {
    MutexLock lock(&mu_);
    return paths_;
  }

 private:
  static HttpServerOptions Options() {
    HttpServerOptions o;
    o.ioThreads = 1;
    o.maxHandlerThreads = 8;
    return o;
  }
  HttpResponse Serve(const HttpRequest& r) {
    HttpHandler h;
    {
      MutexLock lock(&mu_);
      ++counts_[r.path];
      paths_.push_back(r.path);
      auto it = handlers_.find(r.path);
      if (it != handlers_.end()) h = it->second;
    }
    return h ? h(r) : NotFoundResponse();
  }

  mutable Mutex mu_;
  std::map<std::string, HttpHandler> handlers_ GUARDED_BY(mu_);
  std::map<std::string, int> counts_ GUARDED_BY(mu_);
  std::vector<std::string> paths_ GUARDED_BY(mu_);
  HttpServer server_;
  Status status_;
};

// "127.0.0.1:port" of a port nothing listens on: bound for a moment, then freed.
inline std::string ClosedLoopbackAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace varnak::testing
