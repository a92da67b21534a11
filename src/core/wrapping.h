// Two's-complement arithmetic on 64-bit counts: timestamps and totals read
// from outside may be any value, and their sums and differences wrap around
// instead of being undefined. Where a result decides a rule (a balance, a
// budget), sums are taken exactly in 128 bits instead.
#pragma once

#include <cstdint>

namespace varnak {

inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace varnak
