#include "ledger/mining_loop.h"

#include <thread>

namespace varnak {

bool MiningLoop::Start(Attempt attempt) {
  bool expected = false;
  if (!on_.compare_exchange_strong(expected, true)) return false;
  running_.fetch_add(1);
  std::thread([this, attempt = std::move(attempt)] {
    run(attempt);
    running_.fetch_sub(1);
  }).detach();
  return true;
}

void MiningLoop::Stop() {
  on_.store(false);
  {
    // Taking the lock orders the wake-up after the loop's test of the switch.
    MutexLock lock(&sleepMu_);
  }
  sleepCv_.SignalAll();
}

void MiningLoop::run(const Attempt& attempt) {
  while (on_.load()) {
    const std::chrono::milliseconds pause = attempt();
    if (!on_.load()) return;
    if (pause.count() <= 0) continue;
    const auto until = std::chrono::steady_clock::now() + pause;
    MutexLock lock(&sleepMu_);
    while (on_.load() && sleepCv_.WaitUntil(until)) {
    }
  }
}

}  // namespace varnak
