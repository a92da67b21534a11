// BIP-32: master keys and private child derivation against the published test
// vectors, and the refusal of invalid keys.
#include "wallet/bip32.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/hex.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::Hex;
using testing::LoadTestData;

// "m/0H/1/2H" -> {0 + 2^31, 1, 2 + 2^31}
std::vector<uint32_t> ParsePath(const std::string& path) {
  std::vector<uint32_t> out;
  // Starts at the first slash, which skips the "m". The path "m" alone has no slash and gives an
  // empty list, meaning the master key itself.
  size_t pos = path.find('/');
  while (pos != std::string::npos) {
    const size_t next = path.find('/', pos + 1);
    // In "m/0H/1" the first slash is at 1 and the next at 4, so the part has 4 - 1 - 1 = 2
    // characters, "0H". The last part has no slash after it and takes the rest.
    std::string part = path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    uint32_t index = 0;
    if (!part.empty() && part.back() == 'H') {
      part.pop_back();
      index = BIP32_HARDENED;
    }
    // Added to the hardened offset if there is one: "2H" gives 2147483648 + 2 = 2147483650.
    index += static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 10));
    out.push_back(index);
    pos = next;
  }
  return out;
}

TEST(Bip32Vectors, EveryChainOfTestVectorsOneAndTwo) {
  JsonValue data = LoadTestData("bip32_vectors.json");
  const JsonValue* vectors = data.Find("vectors");
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->items.size(), 2u);
  // Counts the chains really compared, so that a shortened data file cannot make the test pass by
  // checking less.
  size_t checked = 0;
  for (const JsonValue& vector : vectors->items) {
    const std::vector<uint8_t> seed = Hex(vector.Find("seed")->text);
    ExtendedKey master;
    ASSERT_TRUE(NewMasterKey(seed.data(), seed.size(), &master).ok());
    for (const JsonValue& chain : vector.Find("chains")->items) {
      const std::string path = chain.Find("path")->text;
      SCOPED_TRACE(vector.Find("name")->text + " " + path);
      // Each chain is derived from the master key along its whole path.
      ExtendedKey key = master;
      for (uint32_t index : ParsePath(path)) {
        // A separate output, so the parent is not overwritten while its child is being computed.
        ExtendedKey child;
        ASSERT_TRUE(DeriveChild(key, index, &child).ok());
        key = child;
      }
      // The serialised text contains depth, parent fingerprint, child number, chain code and key,
      // so a mistake in any of them shows here.
      EXPECT_EQ(SerializeExtendedPrivate(key), chain.Find("xprv")->text);
      EXPECT_EQ(SerializeExtendedPublic(key), chain.Find("xpub")->text);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 12u);
}

TEST(Bip32Vectors, MasterKeysOfTheBip39ReferenceSeeds) {
  JsonValue data = LoadTestData("bip39_vectors.json");
  const JsonValue* english = data.Find("english");
  ASSERT_TRUE(english);
  for (const JsonValue& v : english->items) {
    // Each entry lists entropy, mnemonic, seed and master key in this order; only the last two are
    // compared here, and the mnemonic labels a failure.
    const std::vector<uint8_t> seed = Hex(v.items[2].text);
    ExtendedKey master;
    ASSERT_TRUE(NewMasterKey(seed.data(), seed.size(), &master).ok());
    EXPECT_EQ(SerializeExtendedPrivate(master), v.items[3].text) << v.items[1].text;
  }
}

TEST(Bip32Master, SeedLengthMustBeSixteenToSixtyFourBytes) {
  // Longer than the largest length tried, so the 65-byte case reads within the buffer.
  const std::vector<uint8_t> bytes(80, 0x11);
  const struct {
    size_t n;
    bool ok;
  } cases[] = {{0, false}, {15, false}, {16, true}, {32, true}, {64, true}, {65, false}};
  for (const auto& c : cases) {
    ExtendedKey key;
    EXPECT_EQ(NewMasterKey(bytes.data(), c.n, &key).ok(), c.ok) << c.n;
  }
}

TEST(Bip32Derive, RefusesAParentWhoseKeyIsNotAValidScalar) {
  // Zero, the secp256k1 order n and 2^256-1 are not private keys: no child
  // may come from them, hardened or not, and the output stays untouched.
  const char* badKeys[] = {"0000000000000000000000000000000000000000000000000000000000000000",
                           "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
                           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
  for (const char* hex : badKeys) {
    ExtendedKey parent;
    const std::vector<uint8_t> k = Hex(hex);
    std::copy(k.begin(), k.end(), parent.key.begin());
    // Both kinds are needed because they hash different things: a hardened child uses the parent's
    // private key, a normal one its public key.
    for (uint32_t index : {0u, BIP32_HARDENED}) {
      ExtendedKey child;
      // A marker value that no derivation from this parent would give; finding it again shows that
      // the refusal wrote nothing to the depth.
      child.depth = 77;
      EXPECT_FALSE(DeriveChild(parent, index, &child).ok()) << hex << " " << index;
      EXPECT_EQ(child.depth, 77);
    }
  }
}

TEST(Bip32Derive, HardenedAndNormalChildrenDiffer) {
  const std::vector<uint8_t> seed = Hex("000102030405060708090a0b0c0d0e0f");
  ExtendedKey master, normal, hardened;
  ASSERT_TRUE(NewMasterKey(seed.data(), seed.size(), &master).ok());
  ASSERT_TRUE(DeriveChild(master, 7, &normal).ok());
  ASSERT_TRUE(DeriveChild(master, BIP32_HARDENED + 7, &hardened).ok());
  EXPECT_NE(normal.key, hardened.key);
  EXPECT_NE(normal.chainCode, hardened.chainCode);
  EXPECT_EQ(normal.childNumber, 7u);
  EXPECT_EQ(hardened.childNumber, BIP32_HARDENED + 7);
  EXPECT_EQ(normal.depth, 1);
  // The fingerprint comes from the parent's public key alone, so it is equal for both children
  // while their keys and chain codes differ.
  EXPECT_EQ(normal.parentFingerprint, hardened.parentFingerprint);
}

}  // namespace
}  // namespace varnak
