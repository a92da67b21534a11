// The pool: the admitted transactions that wait for a block, in admission
// order, and their journal on disk (pool_journal.h). The pool has its own
// lock: readers (the pool route, peers comparing pools, the statistics) take
// only that one and never wait for the ledger's long work (saves, validation,
// adoption). The ledger is the only writer, and writes while it holds its own
// lock as well, so what it reads of the pool under its lock cannot change
// under it. Lock order: the ledger's, then the pool's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_annotations.h"
#include "ledger/pool_journal.h"
#include "ledger/transaction.h"

namespace varnak {

class TxPool {
 public:
  // An empty journal path keeps the pool in memory only.
  explicit TxPool(const std::string& journalPath);

  // ---- Reading
  std::vector<TransactionPtr> Copy() const EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  // Runs f(std::span<const TransactionPtr>) under the pool's lock and
  // returns what it returns: the pending scans (spends, play rewards, cells
  // and items waiting) see one state of the list.
  template <typename F>
  decltype(auto) Read(F&& f) const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return f(std::span<const TransactionPtr>(txs_));
  }

  // ---- Changing (the ledger, under its lock)
  // Runs f(std::vector<TransactionPtr>&) under the pool's lock: prune,
  // re-filter, the miner's pick, transactions returned by a reorganisation.
  // f returns true when it removed or inserted transactions (anything but
  // appends), so that the journal is written anew at the next Compact.
  template <typename F>
  void Update(F&& f) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (f(txs_)) journalStale_ = true;
  }
  // Appends t. With a journal its record is written first (not yet synced;
  // *ticket names it for Sync); when the journal refuses it nothing changes.
  Status Append(TransactionPtr t, uint64_t* ticket) EXCLUDES(mu_);
  // Returns once the record of `ticket` is on disk (callers at the same
  // moment share one sync). A no-op without a journal.
  Status Sync(uint64_t ticket) EXCLUDES(mu_);
  // Removes exactly this transaction (the same record) if it is still
  // waiting; true when it was.
  bool Remove(const TransactionPtr& t) EXCLUDES(mu_);

  // ---- The journal
  bool HasJournal() const { return journal_ != nullptr; }
  // Start-up: the journal's records in order (see PoolJournal::Load).
  Status LoadJournal(std::vector<std::string>* records, uint64_t* cutBytes) EXCLUDES(mu_);
  // The journal is written anew from the pool at the next Compact.
  void MarkJournalStale() EXCLUDES(mu_);
  // Writes the journal anew when the pool changed otherwise than by appends
  // since it was last written; the old journal stays on failure.
  Status Compact() EXCLUDES(mu_);

 private:
  const std::unique_ptr<PoolJournal> journal_;
  mutable Mutex mu_;
  std::vector<TransactionPtr> txs_ GUARDED_BY(mu_);
  bool journalStale_ GUARDED_BY(mu_) = false;
};

}  // namespace varnak
