// Confirmed balances by address, kept in step with the chain: a balance is
// every value the address received minus every value and fee it sent, over
// all blocks, computed without rounding and saturated to 64 bits only when
// read. Appending a block applies its transactions; a chain that replaces
// another is indexed anew, so the index always equals the walk over the
// whole chain.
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

  void Apply(const Block& block);
  void Rebuild(const ChainList& chain);

  // The confirmed balance, saturated to the 64-bit range.
  int64_t Balance(std::string_view address) const;

  static int64_t Saturate(Wide v);
  // The walk over every block, for checks and tests.
  static int64_t Walk(const ChainList& chain, std::string_view address);

 private:
  struct Hasher {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Wide, Hasher, std::equal_to<>> totals_;
};

}  // namespace varnak
