// Public keys admission has met, each read once: the checked point that
// verifies its signatures and the address it stands for. A wallet sends from
// the same key again and again, and reading the point and deriving the
// address cost about a twentieth of the signature check itself.
//
// The keys are the senders' own choice, so the cache is bounded (it starts
// afresh when full: a stranger cycling through keys costs no more than
// without it) and ordered by the key's bytes rather than hashed, so no choice
// of keys makes a look-up slow. Not shared between threads: the ledger keeps
// it under its lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "crypto/keys.h"

namespace varnak {

class KeyCache {
 public:
  struct Entry {
    explicit Entry(const PublicKey& pub) : key(pub), address(AddressFromPublicKey(pub)) {}
    VerifyingKey key;     // verifies exactly as Verify(pub, ...) does
    std::string address;  // AddressFromPublicKey(pub)
  };

  explicit KeyCache(size_t capacity = 1024) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The entry of pub, read now if it is not held. Valid until the next Get.
  const Entry& Get(const PublicKey& pub);
  size_t Size() const { return entries_.size(); }

 private:
  struct KeyLess {
    bool operator()(const PublicKey& a, const PublicKey& b) const {
      return a.x != b.x ? a.x < b.x : a.y < b.y;
    }
  };

  size_t capacity_;
  std::map<PublicKey, Entry, KeyLess> entries_;
};

}  // namespace varnak
