// The handler threads of the HTTP server. Internal to src/net.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace varnak::httpserver {

// Runs each task on a thread of its own: an idle worker takes it, or a new
// worker is started (up to maxThreads; beyond that tasks wait in order).
// Workers idle for a while end, so a burst leaves no threads behind.
class TaskRunner {
 public:
  explicit TaskRunner(unsigned maxThreads) : state_(std::make_shared<State>()) {
    state_->maxThreads = std::max(1u, maxThreads);
  }

  // False when the runner is stopping; the task is then dropped. *waits (when
  // given) says whether the task waits for a worker: none idle, and the
  // runner at its thread limit.
  bool Post(std::function<void()> task, bool* waits = nullptr) {
    MutexLock lock(&state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    if (waits != nullptr) *waits = state_->idle < state_->queue.size() && state_->threads >= state_->maxThreads;
    if (state_->idle >= state_->queue.size()) {
      state_->cv.Signal();
    } else if (state_->threads < state_->maxThreads) {
      ++state_->threads;
      try {
        std::thread(&TaskRunner::Work, state_).detach();
      } catch (const std::system_error&) {
        // Out of threads: a running worker takes the task when it is free;
        // with none running, the task cannot run at all.
        if (--state_->threads == 0) {
          state_->queue.pop_back();
          state_->doneCv.SignalAll();
          return false;
        }
      }
    } else {
      state_->cv.Signal();
    }
    return true;
  }

  // Refuses new tasks and waits until every queued and running task is done.
  void Stop() {
    MutexLock lock(&state_->mu);
    state_->stopping = true;
    state_->cv.SignalAll();
    while (state_->threads != 0) state_->doneCv.Wait();
  }

 private:
  struct State {
    Mutex mu;
    CondVar cv{&mu};      // a task was queued, or stopping
    CondVar doneCv{&mu};  // the last worker ended
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    unsigned maxThreads = 1;  // set once, before any worker starts
    unsigned threads GUARDED_BY(mu) = 0;
    size_t idle GUARDED_BY(mu) = 0;
    bool stopping GUARDED_BY(mu) = false;
  };

  // The worker owns a reference to the state, so it never outlives it.
  static void Work(std::shared_ptr<State> state) {
    MutexLock lock(&state->mu);
    for (;;) {
      if (state->queue.empty() && !state->stopping) {
        ++state->idle;
        const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (state->queue.empty() && !state->stopping && state->cv.WaitUntil(idleUntil)) {
        }
        --state->idle;
      }
      if (state->queue.empty()) break;  // idle too long, or stopping with nothing left
      std::function<void()> task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.Unlock();
      task();
      task = nullptr;
      lock.Lock();
    }
    if (--state->threads == 0) state->doneCv.SignalAll();
  }

  std::shared_ptr<State> state_;
};

}  // namespace varnak::httpserver
