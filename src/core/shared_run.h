// One run of an expensive operation at a time, shared by everyone who asks
// while it is in flight: a caller that arrives during a run waits for that run
// and takes its result instead of starting another. Work is therefore bounded
// by one run, however many callers pile up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace varnak {

class SharedRun {
 public:
  // Runs fn, or joins the run in flight. *ranHere (when given) tells whether
  // this caller's fn was the one that ran.
  template <typename Fn>
  bool Run(Fn&& fn, bool* ranHere = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_) {
      const uint64_t joined = generation_;
      ++waiting_;
      done_.wait(lock, [&] { return generation_ != joined; });
      --waiting_;
      if (ranHere) *ranHere = false;
      return lastResult_;
    }
    running_ = true;
    lock.unlock();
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
  size_t Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  void Finish(bool result) {
    std::lock_guard<std::mutex> lock(mu_);
    lastResult_ = result;
    running_ = false;
    ++generation_;
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  bool lastResult_ = false;
  uint64_t generation_ = 0;
  size_t waiting_ = 0;
};

}  // namespace varnak
