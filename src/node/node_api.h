// The node API: sixteen exact routes (the fifteen the peers use, and
// "/status") and the explorer's read routes (node/explorer_routes.h), behind
// the body limit, the cross-origin headers and, for the four mining routes,
// the node-token guard. Handlers are thin adapters from a
// request to one ledger or registry call to an answer.
#pragma once

#include <memory>
#include <string>

#include "ledger/blockchain.h"
#include "net/http_server.h"
#include "net/p2p.h"
#include "node/chain_sync.h"

namespace varnak {

struct NodeApiContext {
  std::shared_ptr<Blockchain> blockchain;
  std::shared_ptr<P2PNetwork> p2p;
  std::string nodeAddress;  // the node wallet's address (mining statistics)
  std::string nodeToken;    // empty: the mining routes are open
  // The largest compressed chain answer kept in memory; a larger one is kept
  // in an unnamed file beside the chain file.
  size_t chainGzipInMemory = 1u << 20;
  // The chain's peer traffic: relays admitted transactions, runs conflict
  // resolution for "/consensus". Null: one without peers is made.
  std::shared_ptr<ChainSync> sync{};
};

// The composed handler: allowCORS around the router (the body limit is applied
// by the server while it reads the request).
HttpHandler NewNodeApiHandler(const NodeApiContext& ctx);

// The node API server's limits: the slow routes get lanes of their own, so
// that however many of them wait ("/consensus" on unreachable peers, "/mine"
// on a proof of work, "/submit" validating a chain, "/transactions" relaying a
// payment), the cheap read routes always find a handler thread.
HttpServerOptions NodeApiServerOptions();

// Wraps a handler with the cross-origin headers and, when given, the node's
// instance id; OPTIONS is answered here.
HttpHandler allowCORS(HttpHandler next, std::string instanceId = "");
// Wraps a mining handler with the constant-time node-token check.
HttpHandler nodeGuard(const std::string& token, HttpHandler next);

}  // namespace varnak
