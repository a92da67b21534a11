// The hashes of every transaction the ledger holds (chain and pool), for the
// replay test. A chain of a million blocks holds over a million of them, so
// they are kept as bare 32-byte values in one sorted array, looked up by
// binary search; the ones added since (mined blocks, admitted transactions)
// wait in a small hash set that is merged into the array once it grows past
// an eighth of it, so an insertion costs amortized constant time. The array
// grows in place (see sorted_), so a merge never holds two copies of it.
#pragma once

#include <cstddef>
#include <span>
#include <unordered_set>
#include <vector>

#include "crypto/hash.h"

namespace varnak {

class SeenSet {
 public:
  SeenSet() = default;
  ~SeenSet();
  SeenSet(const SeenSet&) = delete;
  SeenSet& operator=(const SeenSet&) = delete;

  // Holds exactly these hashes (duplicates count once).
  void Assign(std::vector<Hash32> hashes);
  bool Contains(const Hash32& h) const;
  // False when the hash was already held.
  bool Insert(const Hash32& h);
  // Inserts many at once (the transactions of blocks adopted together),
  // merged into the array in one pass. `hashes` must be sorted and without
  // duplicates.
  void InsertSorted(std::span<const Hash32> hashes);
  // Forgets the hash (a transaction dropped from the pool). Rare: it may
  // move the whole array.
  void Erase(const Hash32& h);
  size_t Size() const { return size_ + recent_.size(); }

 private:
  void MergeRecent();
  bool inSorted(const Hash32& h) const;
  // Merges sorted hashes, none of them held, into the array, from its end
  // backwards.
  void mergeIn(std::span<const Hash32> added);
  void reserveSorted(size_t n);

  // The sorted hashes in one block of memory grown with realloc: a block of
  // this size is mapped on its own, and realloc moves its pages to a larger
  // place instead of copying them, so growing it costs no second array.
  Hash32* sorted_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unordered_set<Hash32, Hash32Hasher> recent_;
};

}  // namespace varnak
