// Must NOT compile under scripts/check-threads: each function below breaks
// the lock rule once, in the ways the ledger's annotations forbid. If this
// file compiles there, the annotations have stopped meaning anything (for
// example the macros expand to nothing under clang) and the check fails.
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace varnak {

class Counter {
 public:
  void Bump() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    bumpLocked();
  }
  // A guarded field read without its lock.
  int Peek() { return n_; }
  // A ...Locked operation called without the lock.
  void BumpUnlocked() { bumpLocked(); }
  // A locking operation called with the lock already held.
  void BumpTwice() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    Bump();
  }
  // The lock given up for a slow step, and the field touched meanwhile.
  void SlowStep() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    lock.Unlock();
    ++n_;
    lock.Lock();
  }
  // Readers of a reader-writer lock may not write.
  void WriteUnderReadLock() EXCLUDES(rw_) {
    ReaderMutexLock lock(&rw_);
    m_ = 1;
  }

 private:
  void bumpLocked() REQUIRES(mu_) { ++n_; }

  Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
  SharedMutex rw_;
  int m_ GUARDED_BY(rw_) = 0;
};

}  // namespace varnak
