/*
 * Takes the core count from the scheduler's affinity mask, else from the standard library, and
 * caches it in a function-local static.
 */
#include "core/parallel.h"

#include <sched.h>

#include <algorithm>

namespace varnak {

size_t CountUsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t UsableCores() {
  static const size_t cores = CountUsableCores();
  return cores;
}

}  // namespace varnak
