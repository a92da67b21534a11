// The node's metrics: the figures of the chain, the pool, mining, the peers
// and the process, read from the ledger's published tip and the peer
// registry when the metrics are scraped (never under the ledger lock), and
// the listener that serves them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"
#include "ledger/blockchain.h"
#include "net/http_server.h"
#include "net/p2p.h"

namespace varnak {

// Registers the node's collected families in the process's registry
// (a later call replaces the earlier one's sources). chainFile is the chain
// file's path, whose size is reported; empty for none.
void RegisterNodeMetrics(std::shared_ptr<Blockchain> blockchain, std::shared_ptr<P2PNetwork> p2p,
                         std::string chainFile);

// The process's own figures (memory, descriptors, threads, start time) and
// the build information; registered by RegisterNodeMetrics.
void RegisterProcessMetrics();

// One pass of conflict resolution and its time.
void CountConflictPass(double seconds);

// The handler of the metrics listener: GET or HEAD /metrics answers the
// registry's text; any other path 404, any other method 405.
HttpHandler NewMetricsHandler();

// Starts the metrics listener on "host:port" ("[v6]:port" for an IPv6
// literal). The error names a malformed address or the failed bind.
std::unique_ptr<HttpServer> StartMetricsServer(std::string_view bindAddress, Status* error);

}  // namespace varnak
