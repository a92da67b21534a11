// One connection of the HTTP server (read a request, run its handler on a
// handler thread, write the answer, wait for the next) and what every
// connection of one server shares. Internal to src/net.
#pragma once

#include <malloc.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/http_metrics.h"
#include "net/http_server.h"
#include "net/http_task_runner.h"

namespace varnak::httpserver {

// What every connection of one server shares; kept alive by the connections.
struct ServerShared {
  HttpHandler handler;
  HttpServerOptions options;
  std::vector<std::unique_ptr<TaskRunner>> lanes;
  std::atomic<uint64_t> bodyBytesInFlight{0};
  // Null when the server is not counted (no metricsName).
  std::unique_ptr<HttpServerMetrics> metrics;

  ServerShared(HttpHandler h, HttpServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    lanes.push_back(std::make_unique<TaskRunner>(options.maxHandlerThreads));
    for (unsigned n : options.laneThreads) lanes.push_back(std::make_unique<TaskRunner>(n));
    if (!options.metricsName.empty()) {
      metrics = std::make_unique<HttpServerMetrics>(options.metricsName, options.metricsRoutes,
                                                    options.metricsPeerBytes);
    }
  }

  void Refused(HttpLimit limit) {
    if (metrics) metrics->Refused(limit);
  }

  TaskRunner& LaneFor(const HttpRequest& request) {
    size_t lane = options.laneOf ? options.laneOf(request) : 0;
    if (lane >= lanes.size()) lane = 0;
    return *lanes[lane];
  }

  void StopLanes() {
    for (auto& lane : lanes) lane->Stop();
  }

  bool ReserveBody(uint64_t bytes) {
    const uint64_t budget = options.maxBodyBytesInFlight;
    uint64_t held = bodyBytesInFlight.load();
    do {
      if (budget != 0 && (bytes > budget || held > budget - bytes)) return false;
    } while (!bodyBytesInFlight.compare_exchange_weak(held, held + bytes));
    return true;
  }

  void ReleaseBody(uint64_t bytes) {
    const uint64_t left = bodyBytesInFlight.fetch_sub(bytes) - bytes;
    // Large bodies come from the allocator's big free lists or fresh
    // mappings; handing the freed pages back at the end of a burst (or after
    // a very large body) keeps the resident size from staying at its peak.
    if (bytes >= SMALL_BODY_LIMIT && (left == 0 || bytes >= 8 * SMALL_BODY_LIMIT)) malloc_trim(0);
  }
};

// A connection's socket: bound to its one io thread's loop by the loop's own
// executor type. Each loop is run by a single thread, so a connection needs
// no strand, and the concrete type spares every operation the type-erased
// executor's copies and look-ups.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Connections open in every server of this process: each holds a descriptor
// from its accept until its session ends.
uint64_t OpenConnections();

// Serves the connection on socket until it ends; the session keeps itself
// alive meanwhile.
void StartSession(Socket&& socket, std::shared_ptr<ServerShared> server);

}  // namespace varnak::httpserver
