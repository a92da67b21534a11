/*
 * Serves a key's entry from the map, emptying the whole map before an insertion at capacity.
 */
#include "ledger/key_cache.h"

namespace varnak {

const KeyCache::Entry& KeyCache::Get(const PublicKey& pub) {
  if (auto it = entries_.find(pub); it != entries_.end()) return it->second;
  if (entries_.size() >= capacity_) entries_.clear();
  return entries_.try_emplace(pub, pub).first->second;
}

}  // namespace varnak
