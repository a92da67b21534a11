// The ledger's internal operations for tests and benchmarks. Each one takes
// the ledger lock, as the ledger's own callers do, and calls the operation
// that expects it held.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/hex.h"
#include "core/mutex.h"
#include "ledger/blockchain.h"

namespace varnak {

class BlockchainTestAccess {
 public:
  // hashes: hash texts, as the tests name transactions.
  static void PrunePool(Blockchain& bc, const std::unordered_set<std::string>& hashes) EXCLUDES(bc.mux) {
    std::unordered_set<Hash32, Hash32Hasher> included;
    for (const auto& text : hashes) {
      const auto bytes = HexDecode(text);
      if (bytes && bytes->size() == 32) {
        Hash32 h;
        std::copy(bytes->begin(), bytes->end(), h.begin());
        included.insert(h);
      }
    }
    MutexLock lock(&bc.mux);
    bc.prunePoolLocked([&included](const Hash32& h) { return included.count(h) != 0; });
  }

  // Puts a record at the end of the pool without any test, as a pool could
  // hold it once the chain under it changed.
  static void PutInPool(Blockchain& bc, TransactionPtr t) EXCLUDES(bc.mux) {
    MutexLock lock(&bc.mux);
    bc.seenTransactions.Insert(t->Hash());
    bc.pool.Update([&](std::vector<TransactionPtr>& txs) {
      txs.push_back(std::move(t));
      return true;
    });
    bc.publishTipLocked();
  }

  static void SignCheckpoint(Blockchain& bc) EXCLUDES(bc.mux) {
    MutexLock lock(&bc.mux);
    bc.signCheckpointLocked();
  }

  static bool ChainSatisfiesCheckpoint(Blockchain& bc, const ChainList& candidate) EXCLUDES(bc.mux) {
    MutexLock lock(&bc.mux);
    return bc.chainSatisfiesCheckpointLocked(CoveredBlocks(candidate, nullptr));
  }

  // Runs fn while holding the ledger lock, as a task busy in the ledger would.
  template <typename Fn>
  static void WhileLocked(Blockchain& bc, Fn&& fn) EXCLUDES(bc.mux) {
    MutexLock lock(&bc.mux);
    fn();
  }
};

}  // namespace varnak
