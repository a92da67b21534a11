// Splitting a range of independent work over the machine's cores.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace varnak {

// The processors this process may run on: those of its affinity mask (a
// node started under taskset, or in a container limited to some
// processors, sees only those), else every online one. Counted once, at the
// first call, and at least 1.
size_t UsableCores();
// The same, counted now for the calling thread.
size_t CountUsableCores();

// Calls work(begin, end) on consecutive slices that cover [0, n) exactly
// once, one slice per thread, the calling thread taking the first. Below
// minPerThread items per thread fewer threads are used; a thread that cannot
// be started leaves its slice to the calling thread. work must not throw.
template <typename Work>
void ParallelSlices(size_t n, size_t minPerThread, Work&& work) {
  const size_t cores = UsableCores();
  const size_t threads = std::max<size_t>(1, std::min(cores, n / std::max<size_t>(1, minPerThread)));
  if (threads <= 1) {
    work(size_t{0}, n);
    return;
  }
  const size_t per = n / threads;
  std::vector<std::thread> started;
  std::vector<std::pair<size_t, size_t>> leftOver;
  for (size_t t = 1; t < threads; ++t) {
    const size_t begin = t * per;
    const size_t end = t + 1 == threads ? n : begin + per;
    try {
      started.emplace_back([&work, begin, end] { work(begin, end); });
    } catch (const std::system_error&) {
      leftOver.emplace_back(begin, end);
    }
  }
  work(size_t{0}, per);
  for (const auto& [begin, end] : leftOver) work(begin, end);
  for (auto& t : started) t.join();
}

}  // namespace varnak
