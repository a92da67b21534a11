#include "ledger/seen_set.h"

#include <algorithm>

namespace varnak {

void SeenSet::Assign(std::vector<Hash32> hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  hashes.shrink_to_fit();
  sorted_ = std::move(hashes);
  recent_.clear();
}

bool SeenSet::Contains(const Hash32& h) const {
  return recent_.count(h) != 0 || std::binary_search(sorted_.begin(), sorted_.end(), h);
}

bool SeenSet::Insert(const Hash32& h) {
  if (Contains(h)) return false;
  recent_.insert(h);
  if (recent_.size() > std::max<size_t>(1024, sorted_.size() / 8)) MergeRecent();
  return true;
}

void SeenSet::Erase(const Hash32& h) {
  if (recent_.erase(h)) return;
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), h);
  if (it != sorted_.end() && *it == h) sorted_.erase(it);
}

void SeenSet::MergeRecent() {
  std::vector<Hash32> added(recent_.begin(), recent_.end());
  std::sort(added.begin(), added.end());
  std::vector<Hash32> merged;
  merged.reserve(sorted_.size() + added.size());
  std::merge(sorted_.begin(), sorted_.end(), added.begin(), added.end(), std::back_inserter(merged));
  sorted_ = std::move(merged);
  recent_.clear();
}

}  // namespace varnak
