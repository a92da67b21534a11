#include "ledger/balance_index.h"

namespace varnak {

int64_t BalanceIndex::Saturate(Wide v) {
  if (v > static_cast<Wide>(INT64_MAX)) return INT64_MAX;
  if (v < static_cast<Wide>(INT64_MIN)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

void BalanceIndex::Add(const Block& block, int sign) {
  for (const auto& t : block.Transactions()) {
    const Wide received = t->Value();
    const Wide sent = static_cast<Wide>(t->Value()) + t->Fee();
    auto entry = [this](const std::string& address) -> Wide& {
      auto it = totals_.find(address);
      if (it == totals_.end()) it = totals_.emplace(address, 0).first;
      return it->second;
    };
    entry(t->Recipient()) += sign * received;
    Wide& s = entry(t->Sender());
    s -= sign * sent;
    // An address whose every transaction was reverted leaves no entry.
    if (sign < 0) {
      for (const std::string* a : {&t->Recipient(), &t->Sender()}) {
        auto it = totals_.find(*a);
        if (it != totals_.end() && it->second == 0) totals_.erase(it);
      }
    }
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
