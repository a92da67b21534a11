// The handler threads of the HTTP server. Internal to src/net.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace varnak::httpserver {

// Runs each task on a thread of its own: an idle worker takes it, or a new
// worker is started (up to maxThreads; beyond that tasks wait in order).
// Workers idle for a while end, so a burst leaves no threads behind.
class TaskRunner {
 public:
  explicit TaskRunner(unsigned maxThreads) : state_(std::make_shared<State>()) {
    state_->maxThreads = std::max(1u, maxThreads);
  }

  // False when the runner is stopping; the task is then dropped.
  bool Post(std::function<void()> task) {
    std::unique_lock lock(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    if (state_->idle >= state_->queue.size()) {
      state_->cv.notify_one();
    } else if (state_->threads < state_->maxThreads) {
      ++state_->threads;
      try {
        std::thread(&TaskRunner::Work, state_).detach();
      } catch (const std::system_error&) {
        // Out of threads: a running worker takes the task when it is free;
        // with none running, the task cannot run at all.
        if (--state_->threads == 0) {
          state_->queue.pop_back();
          state_->doneCv.notify_all();
          return false;
        }
      }
    } else {
      state_->cv.notify_one();
    }
    return true;
  }

  // Refuses new tasks and waits until every queued and running task is done.
  void Stop() {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
    state_->doneCv.wait(lock, [&] { return state_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable doneCv;
    std::deque<std::function<void()>> queue;
    unsigned maxThreads = 1;
    unsigned threads = 0;
    size_t idle = 0;
    bool stopping = false;
  };

  // The worker owns a reference to the state, so it never outlives it.
  static void Work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mu);
    for (;;) {
      if (state->queue.empty() && !state->stopping) {
        ++state->idle;
        state->cv.wait_for(lock, std::chrono::seconds(30),
                           [&] { return !state->queue.empty() || state->stopping; });
        --state->idle;
      }
      if (state->queue.empty()) break;  // idle too long, or stopping with nothing left
      std::function<void()> task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    if (--state->threads == 0) state->doneCv.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace varnak::httpserver
