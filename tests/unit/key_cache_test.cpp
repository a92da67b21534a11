// The admission key cache: every entry answers as the free functions do for
// its key, whatever was cached before, and the cache stays within its bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "ledger/key_cache.h"

namespace varnak {
namespace {

struct Case {
  PublicKey pub;
  Hash32 digest;
  Signature sig;
};

// Keys that verify, one whose signature is for another message, one that is
// no point of the curve, and one that differs from a good key only in y.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (int i = 0; i < 3; ++i) {
    const PrivateKey key = GeneratePrivateKey();
    const Hash32 digest = Sha256("payment " + std::to_string(i));
    cases.push_back({key.pub, digest, Sign(key, digest).value()});
  }
  Case wrongMessage = cases[0];
  wrongMessage.digest = Sha256("another payment");
  cases.push_back(wrongMessage);
  Case offCurve = cases[1];
  offCurve.pub.x[31] ^= 1;
  cases.push_back(offCurve);
  Case otherY = cases[2];
  otherY.pub.y[0] ^= 0x80;
  cases.push_back(otherY);
  return cases;
}

TEST(KeyCacheTest, EntriesAnswerAsTheFreeFunctions) {
  const std::vector<Case> cases = Cases();
  for (size_t capacity : {1u, 2u, 1024u}) {
    KeyCache cache(capacity);
    // Twice round, so the second pass reads held entries where the capacity allows.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("capacity " + std::to_string(capacity) + " pass " + std::to_string(pass) + " case " +
                     std::to_string(i));
        const KeyCache::Entry& entry = cache.Get(c.pub);
        EXPECT_EQ(entry.key.Public(), c.pub);
        EXPECT_EQ(entry.address, AddressFromPublicKey(c.pub));
        EXPECT_EQ(entry.key.Verify(c.digest, c.sig), Verify(c.pub, c.digest, c.sig));
        EXPECT_LE(cache.Size(), capacity);
      }
    }
  }
  // The table means something: good keys verify, the others do not.
  KeyCache cache;
  const std::vector<bool> verifies{true, true, true, false, false, false};
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cache.Get(cases[i].pub).key.Verify(cases[i].digest, cases[i].sig), verifies[i]) << i;
  }
  EXPECT_EQ(cache.Size(), 5u);  // the wrong-message case shares the first key
}

}  // namespace
}  // namespace varnak
