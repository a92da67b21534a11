// What the ledger counts for the process's metrics (core/metrics.h): the
// chain's growth and reorganisations, admissions and refusals by reason,
// transactions dropped from the pool, and mining attempts. Every update is a
// relaxed atomic operation on a counter made once; figures the published tip
// already holds (height, difficulty, pool size) are read from it by the node
// when the metrics are scraped, without the ledger lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ledger/block.h"
#include "ledger/refusal.h"
#include "ledger/transaction.h"
#include "ledger/validation.h"

namespace varnak {

// The bytes of pooled transactions' fields: the texts (addresses, key,
// signature, type, payload) and 8 per number.
uint64_t PooledBytes(std::span<const TransactionPtr> txs);

// The metric label of a refusal reason ("bad_signature", "replay", ...).
std::string_view TxRefusalLabel(TxRefusal reason);

// Where a transaction offered for admission came from.
enum class TxSource { kClient, kPeer, kJournal };

// Makes the ledger's families, so that they are reported (as 0) before their
// first event.
void RegisterLedgerMetrics();

// One admission's outcome (kNone: admitted).
void CountAdmission(TxSource source, TxRefusal outcome);
// A pooled transaction dropped when the pool was judged again.
void CountPoolDrop(TxRefusal reason);

// A candidate chain refused: a peer's chain, a submitted chain, or blocks a
// peer sent (a range or a push), by the first rule it breaks (a chain rule,
// or "tx_" and the transaction's rule), or "checkpoint" when it does not hold
// the checkpointed block.
void CountCandidateRefused(const ChainVerdict& why);
void CountCandidateRefusedByCheckpoint();

enum class MiningResult { kSuccess, kStale, kTimestampRejected, kPowRejected };
// One mining attempt; hashes is the number of proof-of-work hashes it
// computed and seconds the search's time.
void CountMiningAttempt(MiningResult result, int64_t hashes, double seconds);

// Follows the published chain: blocks appended to the tip (and of them those
// adopted from peers), reorganisations and their depth (blocks of the old
// chain abandoned), and the chain's total work. Owned by the ledger and called
// under its lock at each publication.
class ChainMetrics {
 public:
  // The next publication holds a block this node mined (not adopted).
  void MinedHere() { minedPending_ += 1; }
  void TipPublished(const ChainList& chain);
  // The chain's total work, as a double (set at each publication).
  static double TotalWork();

 private:
  // The last blocks of the chain as last seen, newest last, and the height
  // of the first of them.
  std::vector<BlockPtr> tail_;
  size_t tailStart_ = 0;
  double work_ = 0;
  size_t minedPending_ = 0;
};

}  // namespace varnak
