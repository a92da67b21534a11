// The ledger's one-operation view of the peer registry.
#pragma once

#include <string>
#include <vector>

namespace varnak {

class PeerProvider {
 public:
  virtual ~PeerProvider() = default;
  virtual std::vector<std::string> GetActiveNodes() = 0;
};

}  // namespace varnak
