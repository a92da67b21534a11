#include "ledger/balance_index.h"

namespace varnak {

int64_t BalanceIndex::Saturate(Wide v) {
  if (v > static_cast<Wide>(INT64_MAX)) return INT64_MAX;
  if (v < static_cast<Wide>(INT64_MIN)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

void BalanceIndex::Apply(const Block& block) {
  for (const auto& t : block.Transactions()) {
    totals_[t->Recipient()] += t->Value();
    totals_[t->Sender()] -= static_cast<Wide>(t->Value()) + t->Fee();
  }
}

void BalanceIndex::Rebuild(const ChainList& chain) {
  totals_.clear();
  for (const auto& b : chain) Apply(*b);
}

int64_t BalanceIndex::Balance(std::string_view address) const {
  auto it = totals_.find(address);
  return it == totals_.end() ? 0 : Saturate(it->second);
}

int64_t BalanceIndex::Walk(const ChainList& chain, std::string_view address) {
  Wide total = 0;
  for (const auto& b : chain) {
    for (const auto& t : b->Transactions()) {
      if (t->Recipient() == address) total += t->Value();
      if (t->Sender() == address) total -= static_cast<Wide>(t->Value()) + t->Fee();
    }
  }
  return Saturate(total);
}

}  // namespace varnak
