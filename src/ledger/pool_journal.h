// The pool's journal: the admitted transactions that no saved block holds
// yet, one record (a line of JSON) each, in pool order, in a file beside the
// chain file. An admission appends its record and is answered only once the
// record is on disk; admissions that wait at the same moment share one sync
// (group commit). When blocks take transactions, or the chain changes under
// the pool, the journal is written anew from the pool (atomically: the old
// journal or the new one, never a mix). At start the records are admitted
// again against the loaded chain.
//
// A record is complete only with its line end: a tail without one is an
// append that a crash cut short, and is cut off at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_annotations.h"

namespace varnak {

class PoolJournal {
 public:
  explicit PoolJournal(std::string path);
  ~PoolJournal();
  PoolJournal(const PoolJournal&) = delete;
  PoolJournal& operator=(const PoolJournal&) = delete;

  // Start-up: the complete records in file order, and the journal opened for
  // appends. A missing file is an empty journal. A tail without its line end
  // is cut off the file; *cutBytes (when given) says how many bytes went.
  Status Load(std::vector<std::string>* records, uint64_t* cutBytes = nullptr) EXCLUDES(mu_);

  // Writes one record (which holds no line end) at the journal's end; not yet
  // synced. *ticket names it for Sync. A failed write leaves the journal as
  // it was before the call.
  Status Append(std::string_view record, uint64_t* ticket) EXCLUDES(mu_);

  // Returns once the record of `ticket`, and every one before it, is on disk.
  // Callers waiting at the same moment share one sync.
  Status Sync(uint64_t ticket) EXCLUDES(mu_);

  // Replaces the journal by exactly these records, on disk when it returns;
  // every earlier ticket then counts as synced. On failure the old journal
  // stays as it was.
  Status Rewrite(const std::vector<std::string>& records) EXCLUDES(mu_);

  const std::string& Path() const { return path_; }
  // The journal's size in bytes, as this process wrote it.
  uint64_t SizeForTest() EXCLUDES(mu_);

 private:
  Status openLocked() REQUIRES(mu_);

  const std::string path_;
  Mutex mu_;
  CondVar syncedCv_{&mu_};
  int fd_ GUARDED_BY(mu_) = -1;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  // Tickets handed out, and the highest one known to be on disk.
  uint64_t written_ GUARDED_BY(mu_) = 0;
  uint64_t synced_ GUARDED_BY(mu_) = 0;
  // A sync is running without the lock: the descriptor must stay open.
  bool syncing_ GUARDED_BY(mu_) = false;
  // A failed append whose bytes could not be cut back: appends fail until
  // the journal is written anew.
  bool damaged_ GUARDED_BY(mu_) = false;
};

}  // namespace varnak
