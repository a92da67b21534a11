#include "ledger/tx_pool.h"

#include <algorithm>

namespace varnak {

TxPool::TxPool(const std::string& journalPath)
    : journal_(journalPath.empty() ? nullptr : std::make_unique<PoolJournal>(journalPath)) {}

std::vector<TransactionPtr> TxPool::Copy() const {
  MutexLock lock(&mu_);
  return txs_;
}

size_t TxPool::Size() const {
  MutexLock lock(&mu_);
  return txs_.size();
}

Status TxPool::Append(TransactionPtr t, uint64_t* ticket) {
  *ticket = 0;
  // The record is written outside the pool's lock: the journal keeps its
  // own order, and only the ledger (holding its lock) appends.
  if (journal_) {
    if (Status st = journal_->Append(t->MarshalJSON(), ticket); !st) return st;
  }
  MutexLock lock(&mu_);
  txs_.push_back(std::move(t));
  return Status::Ok();
}

Status TxPool::Sync(uint64_t ticket) {
  if (!journal_ || ticket == 0) return Status::Ok();
  return journal_->Sync(ticket);
}

bool TxPool::Remove(const TransactionPtr& t) {
  MutexLock lock(&mu_);
  auto it = std::find(txs_.begin(), txs_.end(), t);
  if (it == txs_.end()) return false;
  txs_.erase(it);
  journalStale_ = true;
  return true;
}

Status TxPool::LoadJournal(std::vector<std::string>* records, uint64_t* cutBytes) {
  records->clear();
  if (cutBytes) *cutBytes = 0;
  if (!journal_) return Status::Ok();
  return journal_->Load(records, cutBytes);
}

void TxPool::MarkJournalStale() {
  MutexLock lock(&mu_);
  journalStale_ = true;
}

Status TxPool::Compact() {
  if (!journal_) return Status::Ok();
  std::vector<std::string> records;
  {
    MutexLock lock(&mu_);
    if (!journalStale_) return Status::Ok();
    records.reserve(txs_.size());
    for (const auto& t : txs_) records.push_back(t->MarshalJSON());
  }
  // Written without the pool's lock, so readers do not wait for the disk:
  // the ledger, which alone changes the pool, holds its lock meanwhile.
  if (Status st = journal_->Rewrite(records); !st) return st;
  MutexLock lock(&mu_);
  journalStale_ = false;
  return Status::Ok();
}

}  // namespace varnak
