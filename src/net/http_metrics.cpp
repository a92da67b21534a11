/*
 * Turns answered requests, refusals and peer body bytes into series of the process-wide registry.
 * A server resolves a path with For and hands the Route to Answered, which makes the series it
 * needs on first use and later reaches them through pointers cached in atomics. The refusal
 * counters are made in the constructor instead. Client traffic uses a static table of counter
 * pairs in the order of kPeerRoutes, with "other" last.
 */
#include "net/http_metrics.h"

#include <array>

namespace varnak {
namespace {

constexpr std::array<std::string_view, 5> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Indexed by the numeric value of HttpLimit, so both lists must keep the same order: kBodyBudget
// is 2 and gives "body_budget".
constexpr std::array<std::string_view, 5> kLimitNames = {"body", "headers", "body_budget", "lane_full",
                                                         "descriptors"};

// The node API's routes, the paths a peer is asked for.
constexpr std::array<std::string_view, 20> kPeerRoutes = {
    "/chain",         "/transactions", "/peers",     "/consensus",   "/submit",      "/checkpoint",
    "/block/latest",  "/status",       "/amount",    "/land",        "/items",       "/game/economy",
    "/mine",          "/mine/start",   "/mine/stop", "/mine/status", "/blocks",      "/blocks/tip",
    "/blocks/locator", "/"};

// The static reference is initialised once, even when threads race, so the family is looked up by
// name a single time. Server and client series share it and differ in the side label.
metrics::CounterFamily& PeerReceived() {
  static auto& f = metrics::Default().Counters(
      "varnak_peer_sync_received_bytes_total",
      "Body bytes received: answers to the requests this process made to node APIs, its peers' and (through "
      "the wallet server) its own (side=client), and request bodies on the node API (side=server), by route.",
      {"side", "route"});
  return f;
}

metrics::CounterFamily& PeerSent() {
  static auto& f = metrics::Default().Counters(
      "varnak_peer_sync_sent_bytes_total",
      "Body bytes sent: bodies of the requests this process made to node APIs (side=client) and answers on "
      "the node API (side=server), by route.",
      {"side", "route"});
  return f;
}

// The child in slot, made by make() on first use. Two threads that race make
// the same child (a family hands out one child per label set).
template <typename T, typename Make>
T& Lazy(std::atomic<T*>& slot, Make make) {
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished series behind it.
  T* p = slot.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = &make();
    slot.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

HttpServerMetrics::HttpServerMetrics(std::string_view server, const std::vector<std::string>& routes,
                                     bool countPeerBytes)
    : server_(server), countPeerBytes_(countPeerBytes) {
  metrics::Registry& r = metrics::Default();
  auto& requests = r.Counters("varnak_http_requests_total", "HTTP requests answered, by server, route and status class.",
                              {"server", "route", "code"});
  auto& latency = r.Histograms("varnak_http_request_duration_seconds",
                               "Time from the end of a request's header to its answer, by server and route.",
                               {"server", "route"}, metrics::LatencyBuckets());
  auto& refused = r.Counters(
      "varnak_http_limited_requests_total",
      "Requests the server layer refused or held back by a limit: body over its limit (body), header over "
      "its limit (headers), bodies in flight over budget (body_budget), a handler lane at its thread limit "
      "(lane_full, queued), accepts paused for lack of descriptors (descriptors).",
      {"server", "limit"});
  requests_ = &requests;
  latency_ = &latency;
  // Registers the two families before the first request; their server-side series still wait for
  // Answered.
  if (countPeerBytes) {
    PeerReceived();
    PeerSent();
  }
  std::vector<std::string> names = routes;
  // "other" must stay last and out of index_, because For falls back to routes_.back(). With
  // routes "/chain" and "/peers", index_ holds 0 and 1, and "other" sits at 2.
  names.emplace_back("other");
  for (size_t i = 0; i < names.size(); ++i) {
    // Held by pointer because its atomics make a Route neither copyable nor movable.
    auto route = std::make_unique<Route>();
    route->label = names[i];
    routes_.push_back(std::move(route));
    if (i + 1 < names.size()) index_.emplace(names[i], i);
  }
  for (size_t l = 0; l < kLimitNames.size(); ++l) refused_[l] = &refused.With({server, kLimitNames[l]});
}

// The reference stays valid as long as this object does, since routes_ is filled only in the
// constructor.
const HttpServerMetrics::Route& HttpServerMetrics::For(std::string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? *routes_.back() : *routes_[it->second];
}

void HttpServerMetrics::Answered(const Route& route, int status, double seconds, uint64_t bodyIn,
                                 uint64_t bodyOut) const {
  // For 404 this gives 3, the "4xx" slot. A status outside 100 to 599 adds no request count, but
  // its latency and bytes are still recorded.
  const int c = status / 100 - 1;
  if (c >= 0 && c < 5) {
    Lazy(route.byClass[c], [&]() -> metrics::Counter& {
      return requests_->With({server_, route.label, kClassNames[static_cast<size_t>(c)]});
    }).Inc();
  }
  Lazy(route.latency, [&]() -> metrics::Histogram& { return latency_->With({server_, route.label}); })
      .Observe(seconds);
  if (countPeerBytes_) {
    // Zero sizes are skipped, so a route that never carries a body gets no byte series.
    if (bodyIn != 0) {
      Lazy(route.bytesIn, [&]() -> metrics::Counter& { return PeerReceived().With({"server", route.label}); })
          .Inc(bodyIn);
    }
    if (bodyOut != 0) {
      Lazy(route.bytesOut, [&]() -> metrics::Counter& { return PeerSent().With({"server", route.label}); })
          .Inc(bodyOut);
    }
  }
}

// The result views static text, not path, so it may outlive the argument. The match is exact once
// the query is cut: "/chain?from=5" gives "/chain", but "/chain/" gives "other".
std::string_view PeerRouteLabel(std::string_view path) {
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  for (std::string_view r : kPeerRoutes) {
    if (r == path) return r;
  }
  return "other";
}

namespace {

// One pair of counters per route of the client, looked up once.
struct ClientPair {
  metrics::Counter* sent;
  metrics::Counter* received;
};

const std::vector<ClientPair>& ClientPairs() {
  static const std::vector<ClientPair> pairs = [] {
    std::vector<ClientPair> out;
    for (std::string_view r : kPeerRoutes) {
      out.push_back({&PeerSent().With({"client", r}), &PeerReceived().With({"client", r})});
    }
    // Lands at index kPeerRoutes.size(), where the search in CountClientBytes stops when no route
    // matches.
    out.push_back({&PeerSent().With({"client", "other"}), &PeerReceived().With({"client", "other"})});
    return out;
  }();
  return pairs;
}

}  // namespace

// Building the static table makes every client series; later calls find it ready.
void RegisterHttpClientMetrics() { ClientPairs(); }

void CountClientBytes(std::string_view path, uint64_t sent, uint64_t received) {
  const std::vector<ClientPair>& pairs = ClientPairs();
  const std::string_view label = PeerRouteLabel(path);
  // Finds the index shared with ClientPairs: "/transactions" is 1, while "other" equals no route
  // and leaves i at 20, the last pair.
  size_t i = 0;
  while (i < kPeerRoutes.size() && kPeerRoutes[i] != label) ++i;
  if (sent != 0) pairs[i].sent->Inc(sent);
  if (received != 0) pairs[i].received->Inc(received);
}

}  // namespace varnak
