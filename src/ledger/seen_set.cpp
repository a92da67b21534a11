#include "ledger/seen_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace varnak {

static_assert(std::is_trivially_copyable_v<Hash32>, "the array is moved by realloc");

SeenSet::~SeenSet() { std::free(sorted_); }

void SeenSet::reserveSorted(size_t n) {
  if (n <= capacity_) return;
  // An eighth more than asked, so that small merges do not move it each time.
  const size_t capacity = std::max(n, capacity_ + capacity_ / 8);
  void* grown = std::realloc(sorted_, capacity * sizeof(Hash32));
  if (grown == nullptr) throw std::bad_alloc();
  sorted_ = static_cast<Hash32*>(grown);
  capacity_ = capacity;
}

void SeenSet::Assign(std::vector<Hash32> hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::free(sorted_);
  sorted_ = nullptr;
  size_ = capacity_ = 0;
  recent_.clear();
  reserveSorted(hashes.size());
  if (!hashes.empty()) std::memcpy(sorted_, hashes.data(), hashes.size() * sizeof(Hash32));
  size_ = hashes.size();
}

bool SeenSet::inSorted(const Hash32& h) const { return std::binary_search(sorted_, sorted_ + size_, h); }

bool SeenSet::Contains(const Hash32& h) const { return recent_.count(h) != 0 || inSorted(h); }

bool SeenSet::Insert(const Hash32& h) {
  if (Contains(h)) return false;
  recent_.insert(h);
  if (recent_.size() > std::max<size_t>(1024, size_ / 8)) MergeRecent();
  return true;
}

void SeenSet::InsertSorted(std::span<const Hash32> hashes) {
  // A few go the usual way, through the small set.
  if (hashes.size() < 1024) {
    for (const Hash32& h : hashes) Insert(h);
    return;
  }
  // The array and the small set stay apart: what either holds is left out.
  std::vector<Hash32> added;
  added.reserve(hashes.size());
  for (const Hash32& h : hashes)
    if (recent_.count(h) == 0 && !inSorted(h)) added.push_back(h);
  mergeIn(added);
}

void SeenSet::mergeIn(std::span<const Hash32> added) {
  if (added.empty()) return;
  reserveSorted(size_ + added.size());
  size_t i = size_;
  size_t j = added.size();
  size_t k = size_ + added.size();
  while (j > 0) {
    if (i > 0 && added[j - 1] < sorted_[i - 1]) {
      sorted_[--k] = sorted_[--i];
    } else {
      sorted_[--k] = added[--j];
    }
  }
  size_ += added.size();
}

void SeenSet::Erase(const Hash32& h) {
  if (recent_.erase(h)) return;
  Hash32* end = sorted_ + size_;
  Hash32* it = std::lower_bound(sorted_, end, h);
  if (it == end || *it != h) return;
  std::memmove(it, it + 1, static_cast<size_t>(end - it - 1) * sizeof(Hash32));
  --size_;
}

void SeenSet::MergeRecent() {
  std::vector<Hash32> added(recent_.begin(), recent_.end());
  std::sort(added.begin(), added.end());
  // Cleared only once merged: a merge that finds no memory forgets nothing.
  mergeIn(added);
  recent_.clear();
}

}  // namespace varnak
