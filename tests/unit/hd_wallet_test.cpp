// The HD wallet: seed and key tree from a mnemonic, the BIP-44-shaped path,
// the mapping into P-256, the text forms and the JSON form.
#include "wallet/hd_wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/hex.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::Hex;
using testing::kMnemonic12;
using testing::kMnemonic24;
using testing::kOtherMnemonic24;

// Unwraps the optional for tests that expect success. A non-void function cannot use ASSERT, so
// the failure is recorded first and the program then stops, because reading an empty optional
// would be undefined.
HDWallet Build(const std::string& mnemonic, const std::string& passphrase = "") {
  std::optional<HDWallet> w = NewHDWalletFromMnemonic(mnemonic, passphrase);
  EXPECT_TRUE(w.has_value());
  if (!w) std::abort();
  return *w;
}

std::string SeedHex(const HDWallet& w) { return HexEncode(w.Seed().data(), w.Seed().size()); }

// The key at the given child indices below the master key, mapped into P-256,
// derived step by step with the BIP-32 primitives.
varnak::PrivateKey ManualKey(const HDWallet& w, const std::vector<uint32_t>& path) {
  // Walks the tree with plain BIP-32 keys and maps just the last one. Mapping a key on the way
  // down would change its children, so the wallet's own derivation has to keep the same order to
  // match this result.
  ExtendedKey key = w.MasterKey();
  for (uint32_t index : path) {
    ExtendedKey child;
    EXPECT_TRUE(DeriveChild(key, index, &child).ok());
    key = child;
  }
  auto mapped = btcKeyToEcdsa(key);
  EXPECT_TRUE(mapped.has_value());
  return mapped.value_or(varnak::PrivateKey{});
}

TEST(HDWalletBuild, SeedAndMasterKeyFollowTheReferenceVectors) {
  JsonValue data = testing::LoadTestData("bip39_vectors.json");
  const JsonValue* english = data.Find("english");
  ASSERT_TRUE(english && english->items.size() >= 12);
  // One vector of each length is enough here; the BIP-39 tests cover all.
  for (size_t i : {0u, 4u, 8u, 14u}) {
    // Items 1, 2 and 3 of a vector are the mnemonic, the seed in hex and the serialized master
    // private key. The passphrase has to be the one the vectors were made with, as it enters the
    // seed.
    const JsonValue& v = english->items[i];
    HDWallet w = Build(v.items[1].text, "TREZOR");
    EXPECT_EQ(SeedHex(w), v.items[2].text);
    EXPECT_EQ(SerializeExtendedPrivate(w.MasterKey()), v.items[3].text);
    EXPECT_EQ(w.Mnemonic(), v.items[1].text);
  }
}

TEST(HDWalletBuild, SameArgumentsGiveTheSameWallet) {
  // Restoring a wallet from its words depends on this: nothing random may enter between the
  // mnemonic and the address. Comparing seed, master key, texts and JSON one by one shows at which
  // stage a difference begins.
  HDWallet a = Build(kMnemonic24, "x");
  HDWallet b = Build(kMnemonic24, "x");
  EXPECT_EQ(SeedHex(a), SeedHex(b));
  EXPECT_EQ(SerializeExtendedPrivate(a.MasterKey()), SerializeExtendedPrivate(b.MasterKey()));
  EXPECT_EQ(a.PrivateKeyStr(), b.PrivateKeyStr());
  EXPECT_EQ(a.PublicKeyStr(), b.PublicKeyStr());
  EXPECT_EQ(a.BlockchainAddress(), b.BlockchainAddress());
  EXPECT_EQ(a.MarshalJSON(), b.MarshalJSON());
}

TEST(HDWalletBuild, OwnKeyIsTheMappedKeyAtTheFirstPath) {
  HDWallet w = Build(kMnemonic12);
  // This is m/44'/0'/0'/0/0. A hardened index is the number plus BIP32_HARDENED, so the bare
  // constant stands for 0'.
  const varnak::PrivateKey manual =
      ManualKey(w, {BIP32_HARDENED + 44, BIP32_HARDENED, BIP32_HARDENED, 0, 0});
  EXPECT_EQ(w.PrivateKey().d, manual.d);
  EXPECT_EQ(w.PublicKey(), manual.pub);
  // The address comes from the mapped P-256 public key and not from the BIP-32 key that the path
  // ends in.
  EXPECT_EQ(w.BlockchainAddress(), AddressFromPublicKey(w.PublicKey()));
  EXPECT_TRUE(IsValidAddress(w.BlockchainAddress()));
  EXPECT_EQ(w.PrivateKeyStr(), PrivateKeyToString(w.PrivateKey()));
  EXPECT_EQ(w.PublicKeyStr(), PublicKeyToString(w.PublicKey()));
}

struct RawCase {
  const char* name;
  std::string raw;
};

TEST(HDWalletBuild, RawTextIsUsedUnchanged) {
  // Each text validates (normalisation makes it kMnemonic24) but the wallet is
  // built from the raw bytes, so seed and address differ from the normal form.
  const HDWallet normal = Build(kMnemonic24);
  const RawCase cases[] = {
      {"capitals_and_double_spaces", testing::Upper(testing::Rejoin(kMnemonic24, "  "))},
      {"capitals", testing::Upper(kMnemonic24)},
      {"double_spaces", testing::Rejoin(kMnemonic24, "  ")},
      {"trailing_blank", kMnemonic24 + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ValidateMnemonic(c.raw));
    // Validation looks at the normalised words while the builder hashes the bytes it is given. A
    // valid text in another spelling therefore opens a different wallet, and a caller who wants
    // one wallet per phrase must normalise before building, as the last check of the loop does.
    EXPECT_EQ(NormalizeMnemonic(c.raw), kMnemonic24);
    HDWallet raw = Build(c.raw);
    EXPECT_EQ(raw.Mnemonic(), c.raw);
    EXPECT_NE(SeedHex(raw), SeedHex(normal));
    EXPECT_NE(raw.BlockchainAddress(), normal.BlockchainAddress());
    EXPECT_EQ(Build(NormalizeMnemonic(c.raw)).BlockchainAddress(), normal.BlockchainAddress());
  }
}

TEST(HDWalletBuild, InvalidMnemonicsStillGiveAWallet) {
  const std::string texts[] = {kMnemonic12.substr(0, kMnemonic12.rfind(' ')) + " year", "hello world", ""};
  for (const auto& t : texts) {
    EXPECT_FALSE(ValidateMnemonic(t)) << t;
    // A returned wallet says nothing about the phrase: even the empty text yields a seed and a
    // valid address. Code that accepts typed words has to call ValidateMnemonic itself.
    std::optional<HDWallet> w = NewHDWalletFromMnemonic(t, "");
    ASSERT_TRUE(w.has_value()) << t;
    EXPECT_TRUE(IsValidAddress(w->BlockchainAddress())) << t;
    EXPECT_EQ(w->Mnemonic(), t);
  }
}

TEST(HDWalletBuild, PassphraseMattersLetterCaseIncluded) {
  const HDWallet none = Build(kMnemonic12);
  EXPECT_EQ(SeedHex(none), SeedHex(Build(kMnemonic12, "")));
  // Leaving the passphrase out is the same as passing an empty one.
  EXPECT_EQ(none.BlockchainAddress(), NewHDWalletFromMnemonic(kMnemonic12)->BlockchainAddress());
  const HDWallet upper = Build(kMnemonic12, "Secret");
  const HDWallet lower = Build(kMnemonic12, "secret");
  // There is no error for a wrong passphrase, just another wallet, so a slip in letter case leads
  // to an address that the owner does not recognise.
  EXPECT_NE(SeedHex(upper), SeedHex(lower));
  EXPECT_NE(upper.BlockchainAddress(), lower.BlockchainAddress());
  EXPECT_NE(upper.BlockchainAddress(), none.BlockchainAddress());
}

TEST(HDWalletNew, TwentyFourFreshLowerCaseWordsThatRebuildTheSameWallet) {
  std::optional<HDWallet> a = NewHDWallet();
  std::optional<HDWallet> b = NewHDWallet();
  ASSERT_TRUE(a && b);
  const std::string& m = a->Mnemonic();
  // 23 blanks separate 24 words. They carry 24 × 11 = 264 bits, of which 8 are the checksum, and
  // that leaves the 32 bytes of entropy checked below.
  EXPECT_EQ(std::count(m.begin(), m.end(), ' '), 23);
  EXPECT_EQ(NormalizeMnemonic(m), m);
  EXPECT_TRUE(ValidateMnemonic(m));
  EXPECT_EQ(MnemonicToEntropy(m)->size(), 32u);
  EXPECT_NE(m, b->Mnemonic());
  EXPECT_NE(a->BlockchainAddress(), b->BlockchainAddress());
  // The new wallet uses an empty passphrase, so the words alone are enough to get it back.
  EXPECT_EQ(Build(m).BlockchainAddress(), a->BlockchainAddress());
}

struct PathCase {
  const char* name;
  uint32_t account, change, index;
  std::vector<uint32_t> path;  // the child indices below the master key
};

TEST(HDWalletDerivePath, ChildIndicesOfEachLevel) {
  const HDWallet w = Build(kMnemonic24);
  const uint32_t H = BIP32_HARDENED;
  // The account is hardened by adding 2^31 in 32 bits, and the sum may wrap: H + 5 becomes 5, an
  // unhardened index, and 0xFFFFFFFF becomes 0x7FFFFFFF. Setting the top bit instead would give
  // other keys for these accounts. Change and index are passed on as they are, so a caller can
  // make them hardened.
  const PathCase cases[] = {
      {"first", 0, 0, 0, {H + 44, H, H, 0, 0}},
      {"index", 0, 0, 9, {H + 44, H, H, 0, 9}},
      {"account_and_change", 3, 1, 2, {H + 44, H, H + 3, 1, 2}},
      {"account_wraps_to_unhardened", H + 5, 0, 0, {H + 44, H, 5, 0, 0}},
      {"largest_account", 0xFFFFFFFFu, 0, 0, {H + 44, H, 0x7FFFFFFFu, 0, 0}},
      {"hardened_change", 0, H, 0, {H + 44, H, H, H, 0}},
      {"hardened_index", 0, 0, H + 1, {H + 44, H, H, 0, H + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DerivedKey> got = w.DerivePath(c.account, c.change, c.index);
    ASSERT_TRUE(got.has_value());
    const varnak::PrivateKey want = ManualKey(w, c.path);
    EXPECT_EQ(got->privateKey.d, want.d);
    EXPECT_EQ(got->publicKey(), want.pub);
    EXPECT_EQ(got->address, AddressFromPublicKey(want.pub));
  }
  // The wallet's own key is entry 0 of account 0, change 0, so the first derived address is the
  // wallet's address and not a new one.
  EXPECT_EQ(w.DerivePath(0, 0, 0)->address, w.BlockchainAddress());
  EXPECT_NE(w.DerivePath(0, 0, 1)->address, w.BlockchainAddress());
}

TEST(HDWalletDeriveAddresses, CountPrefixAndFirstEntry) {
  const HDWallet w = Build(kOtherMnemonic24);
  EXPECT_EQ(w.DeriveAddresses(0, 0, 1), std::vector<std::string>{w.BlockchainAddress()});
  // The result is an optional list. Asking for none gives a present but empty list, which differs
  // from a failed derivation.
  EXPECT_EQ(w.DeriveAddresses(0, 0, 0), std::vector<std::string>{});
  EXPECT_EQ(w.DeriveAddresses(7, 1, 0), std::vector<std::string>{});

  const auto five = w.DeriveAddresses(2, 1, 5);
  const auto eight = w.DeriveAddresses(2, 1, 8);
  ASSERT_TRUE(five && eight);
  ASSERT_EQ(five->size(), 5u);
  ASSERT_EQ(eight->size(), 8u);
  // An address depends on its index and not on how many were asked for, so a longer list can
  // replace a shorter one without moving earlier entries.
  EXPECT_TRUE(std::equal(five->begin(), five->end(), eight->begin()));
  for (uint32_t i = 0; i < eight->size(); ++i) {
    EXPECT_EQ((*eight)[i], w.DerivePath(2, 1, i)->address) << i;
    // Compares each address with those before it, 28 pairs in all, so a repeated index could not
    // go unnoticed.
    for (uint32_t j = 0; j < i; ++j) EXPECT_NE((*eight)[i], (*eight)[j]);
  }
  // Another account or change gives other addresses.
  EXPECT_NE(w.DeriveAddresses(2, 0, 5), five);
  EXPECT_NE(w.DeriveAddresses(3, 1, 5), five);
}

TEST(HDWalletKeyText, PrivateKeyTextDropsLeadingZeroBytes) {
  // About one wallet in 256 has a scalar whose top byte is zero; the search
  // over texts is deterministic and bounded.
  std::optional<HDWallet> found;
  // About 4000 / 256, or some 16, such wallets are to be expected in this range, and the loop
  // stops at the first. The texts are fixed, so each run finds the same one.
  for (int i = 0; i < 4000 && !found; ++i) {
    std::optional<HDWallet> w = NewHDWalletFromMnemonic("leading zero search " + std::to_string(i), "");
    ASSERT_TRUE(w.has_value());
    // The scalar is stored without leading zero bytes, so fewer than 32 bytes means that the top
    // byte was zero.
    if (w->PrivateKey().d.size() < 32) found = std::move(w);
  }
  ASSERT_TRUE(found.has_value()) << "no scalar with a zero top byte among 4000 wallets";
  EXPECT_EQ(found->PrivateKeyStr().size(), found->PrivateKey().d.size() * 2);
  EXPECT_EQ(found->PrivateKeyStr().size() % 2, 0u);
  // At most 31 bytes remain, at two digits each. Code that reads private keys must therefore
  // accept texts shorter than 64 digits.
  EXPECT_LE(found->PrivateKeyStr().size(), 62u);
  EXPECT_NE(found->PrivateKeyStr().substr(0, 2), "00");
  // The public key keeps its full width: two coordinates of 32 bytes each, padded where needed,
  // make 128 digits.
  EXPECT_EQ(found->PublicKeyStr().size(), 128u);
  // The short text reads back as the same scalar and still signs.
  const varnak::PrivateKey back = PrivateKeyFromString(found->PrivateKeyStr(), found->PublicKey());
  EXPECT_EQ(back.d, found->PrivateKey().d);
  Hash32 digest = Sha256("payload");
  std::optional<Signature> sig = Sign(back, digest);
  ASSERT_TRUE(sig.has_value());
  // Verifying against the wallet's own public key shows that the scalar read back still belongs to
  // that key pair.
  EXPECT_TRUE(Verify(found->PublicKey(), digest, *sig));
}

struct MapCase {
  const char* name;
  const char* k;  // the BIP-32 key bytes
  const char* d;  // the P-256 scalar, 64 hex digits
};

TEST(HDWalletMapping, ScalarIsKModNMinusOnePlusOne) {
  // n is the P-256 order: ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
  const MapCase cases[] = {
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000001"},
      {"one", "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000002"},
      {"n_minus_two", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f",
       "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"},
      {"n_minus_one_wraps", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
       "0000000000000000000000000000000000000000000000000000000000000001"},
      {"n_wraps", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
       "0000000000000000000000000000000000000000000000000000000000000002"},
      {"all_ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "00000000ffffffff00000000000000004319055258e8617b0c46353d039cdab0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedKey key;
    const std::vector<uint8_t> k = Hex(c.k);
    // Just the key bytes are filled in; the rest of the extended key keeps its defaults, as the
    // expected scalar follows from k alone.
    std::copy(k.begin(), k.end(), key.key.begin());
    std::optional<varnak::PrivateKey> mapped = btcKeyToEcdsa(key);
    ASSERT_TRUE(mapped.has_value());
    U256 d{};
    const std::vector<uint8_t> want = Hex(c.d);
    std::copy(want.begin(), want.end(), d.begin());
    // The table writes d in full width, while the mapped key holds it without leading zeros: for k
    // = 0 that is the single byte 01, and its text is "01".
    EXPECT_EQ(mapped->d, MinimalBytes(d));
    EXPECT_EQ(PrivateKeyToString(*mapped), HexEncode(MinimalBytes(d).data(), MinimalBytes(d).size()));
  }
}

TEST(HDWalletMapping, PublicPointIsDTimesG) {
  const std::string gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
  const std::string gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  // The y coordinate of the negated point, the field prime minus gy. Since (n - 1)·G = -G, the
  // largest scalar must give the same x with this y, which tests the top end of the range without
  // a large table.
  const std::string negGy = "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
  ExtendedKey key;  // k = 0 gives d = 1: the base point itself
  EXPECT_EQ(PublicKeyToString(btcKeyToEcdsa(key)->pub), gx + gy);
  // k = n - 2 gives d = n - 1: the negated base point.
  const std::vector<uint8_t> k = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f");
  std::copy(k.begin(), k.end(), key.key.begin());
  EXPECT_EQ(PublicKeyToString(btcKeyToEcdsa(key)->pub), gx + negGy);
}

TEST(HDWalletJson, FourKeysInOrderAndNoSeed) {
  const HDWallet w = Build(kMnemonic12);
  const std::string json = w.MarshalJSON();
  JsonValue v;
  ASSERT_TRUE(ParseJson(json, &v).ok());
  // Members are kept in the order they were parsed, so comparing by position below also fixes the
  // order of the keys.
  ASSERT_EQ(v.members.size(), 4u);
  const std::pair<std::string, std::string> want[] = {{"mnemonic", kMnemonic12},
                                                      {"private_key", w.PrivateKeyStr()},
                                                      {"public_key", w.PublicKeyStr()},
                                                      {"blockchain_address", w.BlockchainAddress()}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(v.members[i].first, want[i].first);
    EXPECT_EQ(v.members[i].second.text, want[i].second);
  }
  // The seed and the master key stay out of the text, but the mnemonic and the private key are in
  // it, so the JSON has to be handled as a secret all the same.
  EXPECT_EQ(json.find(SeedHex(w)), std::string::npos);
  EXPECT_EQ(json.find(HexEncode(w.MasterKey().key.data(), 32)), std::string::npos);
}

TEST(HDWalletSecrets, DestructionWipesSeedAndMasterKey) {
  const HDWallet original = Build(kMnemonic24);
  // Placing the wallet in a local byte array lets the destructor run while the memory stays in
  // scope and can still be examined. The alignment is required for placement new.
  alignas(HDWallet) unsigned char storage[sizeof(HDWallet)];
  HDWallet* w = new (storage) HDWallet(original);
  // These are copies, taken to compare against later. The two addresses below must also be taken
  // while the object is alive, as its accessors may not be called after destruction.
  const std::array<uint8_t, 64> seed = w->Seed();
  const std::array<uint8_t, 32> master = w->MasterKey().key;
  const auto* seedAt = reinterpret_cast<const unsigned char*>(w->Seed().data());
  const auto* masterAt = reinterpret_cast<const unsigned char*>(w->MasterKey().key.data());
  // Called by hand because the object was built with placement new; the array itself goes away
  // with the function, so there is nothing to delete.
  w->~HDWallet();
  EXPECT_NE(std::memcmp(seedAt, seed.data(), seed.size()), 0);
  EXPECT_NE(std::memcmp(masterAt, master.data(), master.size()), 0);
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  // Searches the whole object for the first 16 bytes of the seed, so a second copy kept in another
  // member would be found as well.
  EXPECT_EQ(bytes.find(std::string_view(reinterpret_cast<const char*>(seed.data()), 16)), std::string_view::npos);
}

}  // namespace
}  // namespace varnak
