// HTTP layer costs on loopback: a small request with the client (one fresh
// connection per call, as the node's calls to peers are), small requests on a
// kept-alive connection (the server's own cost per request), and whole-chain
// sized bodies in both directions, each beside the machine's limit: the same
// bytes through a bare loopback TCP socket pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"

namespace varnak {
namespace {

HttpResponse Reply(const HttpRequest& req) {
  HttpResponse res;
  if (req.path == "/chain") {
    static const std::string chain(std::string(32 * 1024 * 1024, 'c'));
    res.body = chain;
  } else {
    res.body = std::to_string(req.body.size());
  }
  res.headers.Set("Content-Type", "application/json");
  return res;
}

HttpServer& Server() {
  static HttpServer* server = [] {
    auto* s = new HttpServer(Reply);
    if (!s->Listen("127.0.0.1", 0).ok()) std::abort();
    return s;
  }();
  return *server;
}

std::string Url(const char* path) { return "http://127.0.0.1:" + std::to_string(Server().Port()) + path; }

void BM_ClientSmallGetFreshConnection(benchmark::State& state) {
  HttpClient client;
  const std::string url = Url("/block/latest");
  for (auto _ : state) {
    auto res = client.Get(url);
    if (!res.ok()) state.SkipWithError(res.status.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientSmallGetFreshConnection)->UseRealTime();

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

void BM_ServerKeepAliveSmallRequest(benchmark::State& state) {
  int fd = Connect(Server().Port());
  const std::string request = "GET /block/latest HTTP/1.1\r\nHost: b\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) std::abort();
    // The answer is small and ends with its one-digit body after the blank line.
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos || got.back() != '0') {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerKeepAliveSmallRequest)->UseRealTime();

void BM_PostChainBody(benchmark::State& state) {
  HttpClient client;
  const std::string body(static_cast<size_t>(state.range(0)), '{');
  const std::string url = Url("/submit");
  for (auto _ : state) {
    auto res = client.Post(url, body, "application/json");
    if (!res.ok() || res.body != std::to_string(body.size())) state.SkipWithError("post failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostChainBody)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetChainBody(benchmark::State& state) {
  HttpClient client;
  const std::string url = Url("/chain");
  for (auto _ : state) {
    auto res = client.Get(url);
    if (!res.ok()) state.SkipWithError(res.status.message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * 32 * 1024 * 1024);
}
BENCHMARK(BM_GetChainBody)->UseRealTime()->Unit(benchmark::kMillisecond);

// The machine's limit: the same number of bytes through a bare loopback
// connection, writer and reader on two threads.
void BM_LoopbackTcpLimit(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const size_t total = static_cast<size_t>(state.range(0));
  const std::string chunk(256 * 1024, 'x');
  for (auto _ : state) {
    std::thread writer([&] {
      int fd = Connect(ntohs(addr.sin_port));
      size_t sent = 0;
      while (sent < total) {
        ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    int fd = ::accept(listener, nullptr, nullptr);
    std::string sink;
    sink.reserve(total);
    char buf[256 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      sink.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    writer.join();
    benchmark::DoNotOptimize(sink.data());
  }
  ::close(listener);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoopbackTcpLimit)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnak
