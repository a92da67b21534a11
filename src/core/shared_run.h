// One run of an expensive operation at a time, shared by everyone who asks
// while it is in flight: a caller that asked during a run waits for that run
// (or, if it only gets here after the run ended, takes its result at once)
// instead of starting another. Work is therefore bounded by one run, however
// many callers pile up or wait in a queue before they get here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace varnak {

class SharedRun {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs fn, or shares a run that was in flight at askedAt (when the caller's
  // request arrived): the one running now, or the last one if it ended after
  // askedAt. *ranHere (when given) tells whether this caller's fn ran.
  template <typename Fn>
  bool Run(Fn&& fn, Clock::time_point askedAt, bool* ranHere = nullptr) EXCLUDES(mu_) {
    if (askedAt == Clock::time_point{}) askedAt = Clock::now();  // no arrival time: now
    MutexLock lock(&mu_);
    if (!running_ && generation_ > 0 && finishedAt_ > askedAt) {
      if (ranHere) *ranHere = false;
      return lastResult_;
    }
    if (running_) {
      const uint64_t joined = generation_;
      ++waiting_;
      while (generation_ == joined) done_.Wait();
      --waiting_;
      if (ranHere) *ranHere = false;
      return lastResult_;
    }
    running_ = true;
    lock.Unlock();
    bool result = false;
    try {
      result = fn();
    } catch (...) {
      Finish(false);
      throw;
    }
    Finish(result);
    if (ranHere) *ranHere = true;
    return result;
  }

  // Callers waiting for the run in flight.
  size_t Waiting() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return waiting_;
  }

 private:
  void Finish(bool result) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    lastResult_ = result;
    finishedAt_ = Clock::now();
    running_ = false;
    ++generation_;
    done_.SignalAll();
  }

  Mutex mu_;
  CondVar done_{&mu_};
  bool running_ GUARDED_BY(mu_) = false;
  bool lastResult_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  Clock::time_point finishedAt_ GUARDED_BY(mu_){};
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnak
