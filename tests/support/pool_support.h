// Helpers for tests that watch a ledger's pool: a transaction's identity and
// the pool as a list of identities.
#pragma once

#include <string>
#include <vector>

#include "ledger/blockchain.h"

namespace varnak::testing {

// The hash text of the transaction the ledger makes of tx.
std::string HashOf(const TxArgs& tx);

// The hash texts of the ledger's pool, in pool order.
std::vector<std::string> PoolHashes(Blockchain& bc);

}  // namespace varnak::testing
