// Node assembly and the run loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/blockchain.h"
#include "net/http_client.h"
#include "net/p2p.h"
#include "node/chain_sync.h"
#include "node/config.h"
#include "walletserver/wallet_server.h"

namespace varnak {

struct BlockchainServer {
  uint16_t port = 0;
  std::shared_ptr<P2PNetwork> p2p;
};

BlockchainServer NewBlockchainServer(uint16_t port, const std::string& bootstrapURL);

// An HttpRequester backed by the HTTP client (plain HTTP, 10 seconds per request).
HttpRequester NewHttpRequester(std::chrono::milliseconds timeout = DEFAULT_HTTP_TIMEOUT);
// The same with request header fields and gzip, for the ledger.
HttpCallRequester NewHttpCallRequester(std::chrono::milliseconds timeout = DEFAULT_HTTP_TIMEOUT);

class StandaloneServer {
 public:
  // Builds the node from the process settings. nullopt after a fatal start-up
  // error (already logged): the caller ends the process with status 1.
  static std::unique_ptr<StandaloneServer> NewStandaloneServer(uint16_t walletPort, uint16_t blockchainPort, bool miner,
                                                               const Settings& settings);
  // Runs the node; returns only the process exit status after a signal.
  int Run();

  std::unique_ptr<WalletServer> walletServer;
  std::shared_ptr<Blockchain> blockchain;
  std::shared_ptr<ChainSync> sync;
  BlockchainServer blockchainServer;
  std::shared_ptr<P2PNetwork> p2p;
  uint16_t walletPort = 0;
  uint16_t blockchainPort = 0;
  std::string blockchainAddress;
  std::string walletPublicKey;
  bool miner = false;
  std::string nodeToken;
  Settings settings;
};

// Asks the desktop to open the URL (xdg-open with the URL as one argument, no
// shell), without waiting. The child gets the node's environment without its
// secrets.
void openURL(const std::string& url);

// Environment variables that hold a secret: the wallet mnemonic and the two
// access tokens. No child process inherits them.
inline constexpr const char* SECRET_ENV_VARS[] = {"VARNAK_WALLET_MNEMONIC", "VARNAK_NODE_TOKEN",
                                                  "VARNAK_WALLET_TOKEN"};

// The "NAME=value" entries of env (a null-terminated list, like environ)
// except those of SECRET_ENV_VARS, in their order.
std::vector<std::string> EnvironmentWithoutSecrets(const char* const* env);

}  // namespace varnak
