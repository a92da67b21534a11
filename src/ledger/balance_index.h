// Confirmed balances by address, kept in step with the chain: a balance is
// every value the address received minus every value and fee it sent, over
// all blocks, computed without rounding and saturated to 64 bits only when
// read. Applying a block adds its transactions, reverting it takes them away,
// so after any sequence of appends and reorganisations the index equals the
// walk over the whole chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ledger/block.h"

namespace varnak {

class BalanceIndex {
 public:
  using Wide = __int128;

  void Apply(const Block& block) { Add(block, 1); }
  void Revert(const Block& block) { Add(block, -1); }
  void Rebuild(const ChainList& chain);
  void Clear() { totals_.clear(); }

  // The confirmed balance, saturated to the 64-bit range.
  int64_t Balance(std::string_view address) const;
  // The number of addresses with an entry.
  size_t Size() const { return totals_.size(); }

  static int64_t Saturate(Wide v);
  // The walk over every block, for checks and tests.
  static int64_t Walk(const ChainList& chain, std::string_view address);

 private:
  void Add(const Block& block, int sign);

  struct Hasher {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Wide, Hasher, std::equal_to<>> totals_;
};

}  // namespace varnak
