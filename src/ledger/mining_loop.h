// The mining switch and its loop: while the switch is on, one thread runs
// attempts one after another, pausing between them as each attempt asks. The
// loop knows nothing of blocks: the ledger gives it the attempt. Turning the
// switch off wakes a pausing loop at once; an attempt in flight ends first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace varnak {

class MiningLoop {
 public:
  // One attempt; returns the pause before the next one (zero: none).
  using Attempt = std::function<std::chrono::milliseconds()>;

  // Turns the switch on and starts the loop on a thread of its own, unless
  // the switch was on already (false then). The attempt holds what it needs
  // alive (the ledger); the loop object must outlive the thread, which it
  // does when the attempt holds the loop's owner.
  bool Start(Attempt attempt) EXCLUDES(sleepMu_);
  // Turns the switch off and wakes a pausing loop.
  void Stop() EXCLUDES(sleepMu_);
  bool On() const { return on_.load(); }
  // Loops still running (a stopped loop ends after its current attempt).
  int Running() const { return running_.load(); }

 private:
  void run(const Attempt& attempt) EXCLUDES(sleepMu_);

  std::atomic<bool> on_{false};
  std::atomic<int> running_{0};
  // Orders Stop's wake-up against the loop's pause; guards no data (the
  // switch is an atomic).
  Mutex sleepMu_;
  CondVar sleepCv_{&sleepMu_};
};

}  // namespace varnak
