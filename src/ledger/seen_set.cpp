#include "ledger/seen_set.h"

#include <algorithm>
#include <iterator>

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

void SeenSet::InsertSorted(std::span<const Hash32> hashes) {
  // A few go the usual way, through the small set.
  if (hashes.size() < 1024) {
    for (const Hash32& h : hashes) Insert(h);
    return;
  }
  // The array and the small set stay apart: what the small set holds is left
  // out of the merge.
  std::vector<Hash32> added;
  added.reserve(hashes.size());
  for (const Hash32& h : hashes)
    if (recent_.count(h) == 0) added.push_back(h);
  std::vector<Hash32> merged;
  merged.reserve(sorted_.size() + added.size());
  std::set_union(sorted_.begin(), sorted_.end(), added.begin(), added.end(), std::back_inserter(merged));
  sorted_ = std::move(merged);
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
