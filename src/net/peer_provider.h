// The ledger's one-operation view of the peer registry.
#pragma once

#include <string>
#include <vector>

namespace varnak {

class PeerProvider {
 public:
  virtual ~PeerProvider() = default;
  virtual std::vector<std::string> GetActiveNodes() = 0;
  // The address answered with this node's own instance id: it is this node
  // (a neighbour scan can find it under another address) and must not be
  // one of its peers.
  virtual void ForgetSelf(const std::string& address) { (void)address; }
};

}  // namespace varnak
