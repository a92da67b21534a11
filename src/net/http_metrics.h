// What the HTTP servers and the HTTP client count, in the process's metrics
// registry (core/metrics.h): requests by route and status class, their
// latency, requests refused by a limit, and the bytes of bodies exchanged
// with peers. A route label is always one of a fixed list (the server's own
// routes, else "other"), so strangers' paths cannot make the families grow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/metrics.h"

namespace varnak {

// The limits the server layer enforces on its own.
enum class HttpLimit { kBody, kHeaders, kBodyBudget, kLaneFull, kDescriptors };

// The counters of one server. A route's series are made by its first
// request (so the text holds only routes and classes that were used); after
// that every update is an atomic load and a relaxed atomic operation.
class HttpServerMetrics {
 public:
  // server names the server in the labels ("node", "wallet"); routes are
  // the exact paths counted on their own. With countPeerBytes, request and
  // answer bodies also count as peer sync bytes (the node API).
  HttpServerMetrics(std::string_view server, const std::vector<std::string>& routes, bool countPeerBytes);

  struct Route {
    std::string label;
    // Null until first used.
    mutable std::atomic<metrics::Counter*> byClass[5] = {};  // 1xx .. 5xx
    mutable std::atomic<metrics::Histogram*> latency{nullptr};
    mutable std::atomic<metrics::Counter*> bytesIn{nullptr};
    mutable std::atomic<metrics::Counter*> bytesOut{nullptr};
  };
  // The counters of a request path ("other" for any path not listed).
  const Route& For(std::string_view path) const;
  // One answered request: its status, its time from the end of its header to
  // its answer, and its body sizes.
  void Answered(const Route& route, int status, double seconds, uint64_t bodyIn, uint64_t bodyOut) const;
  void Refused(HttpLimit limit) { refused_[static_cast<size_t>(limit)]->Inc(); }

 private:
  // Looks up a path without copying it.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string server_;
  bool countPeerBytes_ = false;
  metrics::CounterFamily* requests_ = nullptr;
  metrics::HistogramFamily* latency_ = nullptr;
  std::vector<std::unique_ptr<Route>> routes_;  // the listed routes, then "other"
  std::unordered_map<std::string, size_t, PathHash, std::equal_to<>> index_;
  metrics::Counter* refused_[5];
};

// The route label of a path the client asked a peer for: one of the node
// API's routes, else "other".
std::string_view PeerRouteLabel(std::string_view path);

// Body bytes the HTTP client sent and received, by the path it asked for.
void CountClientBytes(std::string_view path, uint64_t sent, uint64_t received);

// Makes the client's families, so that they are reported (as 0) before the
// first request.
void RegisterHttpClientMetrics();

}  // namespace varnak
