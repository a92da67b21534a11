// Keys, signatures, their text forms, Base58 and addresses.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/hex.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace varnak {
namespace {

// Exercises key generation, signing, verification, text forms, Base58 and address derivation, and
// checks batch verdicts against single ones. Expected results come from fixed vectors, from a
// second derivation built out of hash and Base58 calls, or from the single-signature check. Hex
// constants pass through small decoding helpers into 32-byte big-endian values, which the tests
// hand to the crypto functions. Where a signature is needed for a chosen point, two forging
// helpers work one out with OpenSSL, and the tests first assert that it verifies before altering
// it. The tests share only constants and helpers, so they can run in any order.
constexpr char kBurnAddress[] = "1111111111111111111114oLvT2";
// The group order n and field prime p of P-256.
constexpr char kOrderHex[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// Slightly larger than n, which is why a point's x can reach or pass the order. The tests use it
// to negate a y and as an X that is just out of range.
constexpr char kPrimeHex[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// Bad hex is reported with EXPECT, not ASSERT, because gtest's fatal assertions need a function
// that returns void. The caller then goes on with zero, so the recorded failure is the one to read
// first.
U256 U(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes ? BytesToBigInt(bytes->data(), bytes->size()) : U256{};
}

// Empty text must decode to an empty vector and count as success, since the first Base58 vector
// passes it through here.
std::vector<uint8_t> Bytes(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(std::vector<uint8_t>{});
}

Hash32 Digest(std::string_view message) { return Sha256(message); }

// The address derivation written out step by step from the given preimage,
// independent of AddressFromPublicKey.
std::string AddressOfPreimage(const std::vector<uint8_t>& preimage) {
  const Hash32 sha = Sha256(preimage.data(), preimage.size());
  const Hash20 ripe = Ripemd160(sha.data(), sha.size());
  std::vector<uint8_t> raw{0x00};
  raw.insert(raw.end(), ripe.begin(), ripe.end());
  // Taken over the version byte and the hash, 21 bytes, before the checksum is appended. The view
  // is given its length, so the leading zero byte does not end it.
  const Hash32 check = DoubleSha256(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  raw.insert(raw.end(), check.begin(), check.begin() + 4);
  return Base58Encode(raw.data(), raw.size());
}

// Base58Check of a payload with the given version byte.
std::string Base58Check(uint8_t version, const std::vector<uint8_t>& payload) {
  // Takes a payload of any length and always adds a matching checksum. The rows of the validity
  // table built with it can therefore be refused only for their version or their length.
  std::vector<uint8_t> raw{version};
  raw.insert(raw.end(), payload.begin(), payload.end());
  const Hash32 check = DoubleSha256(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  raw.insert(raw.end(), check.begin(), check.begin() + 4);
  return Base58Encode(raw.data(), raw.size());
}

// ---------------------------------------------------------------- Base58

TEST(Base58Test, KnownBitcoinVectorsBothWays) {
  // Each leading zero byte becomes one '1', apart from the number that follows: 000000deadbeef
  // gives "111" and then "6h8cQN". Without zeros the bytes are one big number: 0x61 is 97 = 1*58 +
  // 39, and digits 1 and 39 are '2' and 'g'.
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"000000deadbeef", "1116h8cQN"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = Bytes(c.hex);
    // For the empty row the pointer may be null with a size of zero, so the encoder has to accept
    // that pair.
    EXPECT_EQ(Base58Encode(bytes.data(), bytes.size()), c.text) << c.hex;
    const std::vector<uint8_t> decoded = Base58Decode(c.text);
    EXPECT_EQ(HexEncode(decoded.data(), decoded.size()), c.hex) << c.text;
  }
}

TEST(Base58Test, DecodeIsEmptyOnAnyCharacterOutsideTheAlphabet) {
  // The last text is two bytes above 127, which are negative where char is signed, so a decoder
  // that indexes a table with the plain char would read outside it. Others place the bad character
  // after good ones, so a decoded prefix must not be returned.
  for (const char* text : {"0", "O", "I", "l", "2g0", "1O", "a3gV ", "+", "\xc3\xa9"}) {
    EXPECT_TRUE(Base58Decode(text).empty()) << text;
  }
}

// ---------------------------------------------------------------- addresses

TEST(AddressTest, ValidityTable) {
  // A valid address decodes to 1 + 20 + 4 = 25 bytes. Payloads of 19 and 21 bytes give 24 and 26
  // with a correct checksum, so only a length check can refuse them.
  const std::vector<uint8_t> zero_hash(20, 0);
  const std::vector<uint8_t> payload = Bytes("010966776006953d5567439e5e39f86a0d273bee");
  const std::string bitcoin_address = "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM";
  const struct {
    std::string text;
    bool valid;
    const char* why;
  } cases[] = {
      {kBurnAddress, true, "all-zero hash"},
      {"1111111111111111111114oLvT3", false, "burn address, last character changed"},
      {"1111111111111111111114oLvT", false, "burn address, last character dropped"},
      {bitcoin_address, true, "a Bitcoin version-0 address has the same form"},
      {"16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvN", false, "checksum broken"},
      {Base58Check(0x05, payload), false, "version 5 with a correct checksum"},
      {Base58Check(0x01, zero_hash), false, "version 1 with a correct checksum"},
      {Base58Check(0x00, std::vector<uint8_t>(19, 0)), false, "24 bytes"},
      {Base58Check(0x00, std::vector<uint8_t>(21, 0)), false, "26 bytes"},
      {"", false, "empty"},
      {"1", false, "one zero byte"},
      {" " + std::string(kBurnAddress), false, "leading blank"},
      {std::string(kBurnAddress) + "\n", false, "trailing line break"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAddress(c.text), c.valid) << c.why << ": " << c.text;
  // These two ties show that the helper builds real addresses for version 0. Without them, a wrong
  // checksum in the helper would also make the version and length rows come out false.
  EXPECT_EQ(Base58Check(0x00, zero_hash), kBurnAddress);
  EXPECT_EQ(Base58Check(0x00, payload), bitcoin_address);
}

TEST(AddressTest, ConfusableCharactersAreNeverValid) {
  // Every position of two valid addresses replaced by each of 0 O I l.
  for (const std::string& valid : {std::string(kBurnAddress), AddressFromPublicKey(GeneratePrivateKey().pub)}) {
    // The starting address has to be valid, or the rejections below would prove nothing about the
    // replaced character.
    ASSERT_TRUE(IsValidAddress(valid));
    for (size_t i = 0; i < valid.size(); ++i) {
      for (char bad : {'0', 'O', 'I', 'l'}) {
        std::string text = valid;
        text[i] = bad;
        EXPECT_FALSE(IsValidAddress(text)) << text;
      }
    }
  }
  // Texts made of these characters alone decode to nothing, and an empty decode must count as
  // invalid too.
  for (const char* text : {"0", "O", "I", "l", "0OIl"}) EXPECT_FALSE(IsValidAddress(text)) << text;
}

TEST(AddressTest, DerivedAddressesAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const PrivateKey key = GeneratePrivateKey();
    const std::string address = AddressFromPublicKey(key.pub);
    // The version byte is zero, and a leading zero byte is written as '1'.
    EXPECT_EQ(address[0], '1');
    EXPECT_TRUE(IsValidAddress(address)) << address;
    seen.insert(address);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// A key whose X has a zero top byte: its text begins with "00" and its address
// hashes only 31 bytes of X. Scalars are tried in order from 1, so the key found
// is the same on every run; about one scalar in 256 qualifies.
TEST(AddressTest, ShortCoordinateContributesOnlyItsMinimalBytes) {
  std::optional<PrivateKey> found;
  // The bound only keeps a broken derivation from looping for long; at one in 256, a match is
  // expected far earlier.
  for (uint32_t d = 1; d <= 20000 && !found; ++d) {
    U256 scalar{};
    // The scalar is big-endian, so d fills the last four bytes: d = 300 is 0x012c and sets byte 30
    // to 0x01 and byte 31 to 0x2c.
    scalar[28] = static_cast<uint8_t>(d >> 24);
    scalar[29] = static_cast<uint8_t>(d >> 16);
    scalar[30] = static_cast<uint8_t>(d >> 8);
    scalar[31] = static_cast<uint8_t>(d);
    auto key = PrivateKeyFromScalar(scalar);
    ASSERT_TRUE(key.has_value());
    // Y must keep its top byte so that only X is shortened. The preimage is then 31 + 32 = 63
    // bytes against 64 when padded.
    if (key->pub.x[0] == 0 && key->pub.y[0] != 0) found = key;
  }
  ASSERT_TRUE(found.has_value());
  const PublicKey& pub = found->pub;

  const std::string text = PublicKeyToString(pub);
  ASSERT_EQ(text.size(), 128u);
  // The text form keeps the zero byte that the address hash drops. Both rules are needed:
  // fixed-width text splits in the middle, while the address depends on the trimmed bytes.
  EXPECT_EQ(text.substr(0, 2), "00");
  EXPECT_EQ(PublicKeyFromString(text), pub);

  std::vector<uint8_t> short_preimage(pub.x.begin() + 1, pub.x.end());  // 31 bytes of X
  short_preimage.insert(short_preimage.end(), pub.y.begin(), pub.y.end());
  std::vector<uint8_t> padded_preimage(pub.x.begin(), pub.x.end());  // 32 bytes of X
  padded_preimage.insert(padded_preimage.end(), pub.y.begin(), pub.y.end());

  const std::string address = AddressFromPublicKey(pub);
  EXPECT_EQ(address, AddressOfPreimage(short_preimage));
  // Shows that the trimming matters: hashing the padded 64 bytes would give this key a different
  // address.
  EXPECT_NE(address, AddressOfPreimage(padded_preimage));
}

TEST(AddressTest, ZeroCoordinatesContributeNoBytes) {
  // Not points of a key, but the derivation is total over the text forms.
  EXPECT_EQ(AddressFromPublicKey(PublicKey{}), AddressOfPreimage({}));
  // X is zero and adds nothing, and Y is trimmed to its one significant byte, so the whole
  // preimage is the single byte 7.
  PublicKey only_y{};
  only_y.y[31] = 7;
  EXPECT_EQ(AddressFromPublicKey(only_y), AddressOfPreimage({7}));
}

// ---------------------------------------------------------------- text forms

TEST(KeyTextTest, PublicKeyRoundTripAndUpperCase) {
  const PrivateKey key = GeneratePrivateKey();
  const std::string text = PublicKeyToString(key.pub);
  ASSERT_EQ(text.size(), 128u);
  // Output is lower case only, although reading accepts both cases. Code that compares key texts
  // must not assume that an upper-case input comes back unchanged.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(PublicKeyFromString(text), key.pub);

  std::string upper = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(PublicKeyFromString(upper), key.pub);
  // The address is computed from the key's bytes, so the case of the text it was read from has no
  // effect.
  EXPECT_EQ(AddressFromPublicKey(PublicKeyFromString(upper)), AddressFromPublicKey(key.pub));
}

TEST(KeyTextTest, HalvesAreZeroPaddedToSixtyFourDigits) {
  PublicKey pub{};
  pub.x[31] = 0x0a;
  pub.y[0] = 0xf0;
  // Byte 31 of X is the last pair of the first half and byte 0 of Y the first pair of the second,
  // so the two set bytes meet in the middle. A half written without padding would shift that
  // boundary.
  EXPECT_EQ(PublicKeyToString(pub), std::string(62, '0') + "0a" + "f0" + std::string(62, '0'));
  Signature sig{};
  sig.r[30] = 0x01;
  sig.s[31] = 0xff;
  // Byte 30 of r is followed by one zero byte, hence 60 zeros and then "0100", again 64 digits.
  EXPECT_EQ(sig.String(), std::string(60, '0') + "0100" + std::string(62, '0') + "ff");
  const Signature back = SignatureFromString(sig.String());
  EXPECT_EQ(back.r, sig.r);
  EXPECT_EQ(back.s, sig.s);
}

TEST(KeyTextTest, MalformedTextsReadAsTheZeroPair) {
  const std::string good = PublicKeyToString(GeneratePrivateKey().pub);
  std::string bad_first = good;
  bad_first[10] = 'g';
  std::string bad_second = good;
  bad_second[127] = 'x';
  std::string blank_inside = good;
  blank_inside[64] = ' ';
  // One bad character in either half must zero both halves, so a caller never gets half a key. The
  // prefix row replaces two digits and is still 128 long, so it passes a length check and fails
  // only on the 'x'.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {good.substr(0, 127), "127 characters"},
      {good + "0", "129 characters"},
      {"", "empty"},
      {bad_first, "non-hex in the first half"},
      {bad_second, "non-hex in the second half"},
      {blank_inside, "blank in the second half"},
      {"0x" + good.substr(2), "prefix"},
  };
  for (const auto& c : cases) {
    const auto [a, b] = String2BigIntTuple(c.text);
    EXPECT_EQ(a, U256{}) << c.why;
    EXPECT_EQ(b, U256{}) << c.why;
    EXPECT_EQ(PublicKeyFromString(c.text), PublicKey{}) << c.why;
    const Signature sig = SignatureFromString(c.text);
    EXPECT_EQ(sig.r, U256{}) << c.why;
    EXPECT_EQ(sig.s, U256{}) << c.why;
  }
  // Guards against a reader that returns zero for every text, which would pass all the rows above.
  const auto [x, y] = String2BigIntTuple(good);
  EXPECT_NE(x, U256{});
  EXPECT_NE(y, U256{});
}

TEST(KeyTextTest, PrivateKeyTextReading) {
  const PublicKey pub = GeneratePrivateKey().pub;
  const std::string d62 = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  ASSERT_EQ(d62.size(), 62u);
  // Unlike the public key reader, this one keeps what it has read so far: it takes pairs from the
  // left and stops at the first that is not hex. "abzz" gives ab, "zzab" gives nothing, and an odd
  // last digit is dropped. Leading zero bytes are then removed, so "0000ab" also gives ab.
  const struct {
    std::string text;
    std::string d_hex;  // expected minimal bytes of D
    const char* why;
  } cases[] = {
      {std::string(d62 + "20"), d62 + "20", "64 digits"},
      {d62, d62, "62 digits: a 31-byte scalar"},
      {"ABCDEF", "abcdef", "upper case"},
      {"abzz", "ab", "four characters, last two not hex"},
      {"abz0", "ab", "pair with one non-hex digit"},
      {"abc", "ab", "lone final digit ignored"},
      {"a", "", "only a lone digit"},
      {"zzab", "", "stops at the first pair"},
      {"", "", "empty"},
      {"0000ab", "ab", "leading zero bytes carry no value"},
  };
  for (const auto& c : cases) {
    const PrivateKey key = PrivateKeyFromString(c.text, pub);
    EXPECT_EQ(HexEncode(key.d.data(), key.d.size()), c.d_hex) << c.why;
    EXPECT_EQ(PrivateKeyToString(key), c.d_hex) << c.why;
    // The public half is stored as given and not checked against the scalar; these scalars do not
    // belong to it.
    EXPECT_EQ(key.pub, pub) << c.why;
  }
}

TEST(KeyTextTest, ScalarBelowTwoTo248HasSixtyTwoDigitsAndStillSigns) {
  U256 scalar{};
  // Byte 0 stays zero and byte 1 is 0x11 + 3 = 0x14, so the minimal form is exactly 31 bytes, or
  // 62 digits.
  for (size_t i = 1; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(0x11 * i + 3);
  const auto key = PrivateKeyFromScalar(scalar);
  ASSERT_TRUE(key.has_value());
  const std::string text = PrivateKeyToString(*key);
  EXPECT_EQ(text.size(), 62u);
  EXPECT_EQ(text, HexEncode(scalar).substr(2));

  const PrivateKey read = PrivateKeyFromString(text, key->pub);
  // Reading the short text must give back the same 31 bytes, and signing must then treat them as
  // the low bytes of a 32-byte number.
  EXPECT_EQ(read.d, key->d);
  const Hash32 digest = Digest("short scalar");
  const auto sig = Sign(read, digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Verify(key->pub, digest, *sig));
}

TEST(KeyTextTest, MinimalBytesAndBytesToBigInt) {
  EXPECT_TRUE(MinimalBytes(U256{}).empty());
  U256 v{};
  v[30] = 0x01;
  v[31] = 0x02;
  // Only leading zero bytes are dropped. Reading the two bytes back aligns them to the right, so
  // the value is unchanged by the round trip.
  EXPECT_EQ(MinimalBytes(v), (std::vector<uint8_t>{0x01, 0x02}));
  const std::vector<uint8_t> two{0x01, 0x02};
  EXPECT_EQ(BytesToBigInt(two.data(), two.size()), v);
  // Of 33 bytes the first is dropped: result byte 0 is input byte 1, and result byte 31 is input
  // byte 32, the 0x05.
  std::vector<uint8_t> long_input(33, 0xee);  // the low 32 bytes are kept
  long_input[32] = 0x05;
  const U256 low = BytesToBigInt(long_input.data(), long_input.size());
  EXPECT_EQ(low[0], 0xee);
  EXPECT_EQ(low[31], 0x05);
}

// ---------------------------------------------------------------- signatures

// FIPS 186-4 SigGen vector for P-256 with SHA-256 (the digest is given).
struct KnownAnswer {
  // The public key (qx, qy) belongs to d. Since m is already a digest, it goes to Verify without
  // being hashed again.
  U256 d = U("519b423d715f8b581f4fa8ee59f4771a5b44c8130b4e3eacca54a56dda72b464");
  U256 qx = U("1ccbe91c075fc7f4f033bfa248db8fccd3565de94bbfb12f3c59ff46c271bf83");
  U256 qy = U("ce4014c68811f9a21a1fdb2c0e6113e06db7ca93b7404e78dc7ccd5ca89a4ca9");
  U256 m = U("44acf6b7e36c1342c2c5897204fe09504e1e2efb1a900377dbc4e7a6a133ec56");
  U256 r = U("f3ac8061b514795b8843e3d6629527ed2afd6b1f6a555a7acabb5e6f79c8c2ac");
  U256 s = U("8bf77819ca05a6b2786c76262bf7371cef97b218e96f175a3ccdda2acc058903");
};

// n - v, for 0 < v < n.
U256 OrderMinus(const U256& v) {
  BIGNUM* n = nullptr;
  // BN_hex2bn allocates the number only when the pointer is null, so n must start as nullptr; it
  // is freed below.
  BN_hex2bn(&n, kOrderHex);
  BIGNUM* b = BN_bin2bn(v.data(), 32, nullptr);
  BN_sub(b, n, b);
  U256 out{};
  // The padded form writes all 32 bytes, so a difference with zero top bytes stays right-aligned.
  // An unpadded write would shift it to the left.
  BN_bn2binpad(b, out.data(), 32);
  BN_free(b);
  BN_free(n);
  return out;
}

TEST(SignatureTest, KnownAnswerVector) {
  const KnownAnswer kat;
  const auto key = PrivateKeyFromScalar(kat.d);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->pub.x, kat.qx);
  EXPECT_EQ(key->pub.y, kat.qy);
  // The scalar's top byte is 0x51, so nothing is trimmed and the text is all 64 digits.
  EXPECT_EQ(PrivateKeyToString(*key), HexEncode(kat.d));

  const PublicKey pub{kat.qx, kat.qy};
  EXPECT_TRUE(Verify(pub, kat.m, Signature{kat.r, kat.s}));
  // No low-S rule: (r, n - s) is the same signature's other form and verifies.
  EXPECT_TRUE(Verify(pub, kat.m, Signature{kat.r, OrderMinus(kat.s)}));
  EXPECT_TRUE(Verify(PublicKeyFromString(PublicKeyToString(pub)), kat.m,
                     SignatureFromString(Signature{kat.r, kat.s}.String())));
}

TEST(SignatureTest, RoundTripAndTampering) {
  const PrivateKey key = GeneratePrivateKey();
  const PrivateKey other = GeneratePrivateKey();
  const Hash32 digest = Digest("vazivevizid-1 payload");
  const auto signed_once = Sign(key, digest);
  ASSERT_TRUE(signed_once.has_value());
  // The untouched signature must verify first, so that each rejection below can be put down to its
  // one change.
  ASSERT_TRUE(Verify(key.pub, digest, *signed_once));

  // Each row changes one thing through references to copies. The swap rows keep both values intact
  // and only exchange their places, which catches a verifier that mixes up the two halves.
  const struct {
    const char* what;
    std::function<void(PublicKey&, Hash32&, Signature&)> tamper;
  } cases[] = {
      {"digest bit", [](PublicKey&, Hash32& h, Signature&) { h[31] ^= 0x01; }},
      {"digest first byte", [](PublicKey&, Hash32& h, Signature&) { h[0] ^= 0x80; }},
      {"r bit", [](PublicKey&, Hash32&, Signature& s) { s.r[31] ^= 0x01; }},
      {"s bit", [](PublicKey&, Hash32&, Signature& s) { s.s[16] ^= 0x10; }},
      {"r and s swapped", [](PublicKey&, Hash32&, Signature& s) { std::swap(s.r, s.s); }},
      {"other key", [&](PublicKey& p, Hash32&, Signature&) { p = other.pub; }},
      {"negated point", [](PublicKey& p, Hash32&, Signature&) {
         // (x, p - y) is on the curve but is not the signer's key.
         BIGNUM* prime = nullptr;
         BN_hex2bn(&prime, kPrimeHex);
         BIGNUM* y = BN_bin2bn(p.y.data(), 32, nullptr);
         BN_sub(y, prime, y);
         BN_bn2binpad(y, p.y.data(), 32);
         BN_free(y);
         BN_free(prime);
       }},
      {"coordinates swapped", [](PublicKey& p, Hash32&, Signature&) { std::swap(p.x, p.y); }},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row, so one change does not carry over into the next.
    PublicKey pub = key.pub;
    Hash32 h = digest;
    Signature sig = *signed_once;
    c.tamper(pub, h, sig);
    EXPECT_FALSE(Verify(pub, h, sig)) << c.what;
  }
}

TEST(SignatureTest, FreshRandomnessForEverySignature) {
  const PrivateKey key = GeneratePrivateKey();
  const Hash32 digest = Digest("same digest");
  std::set<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    const auto sig = Sign(key, digest);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(Verify(key.pub, digest, *sig));
    EXPECT_EQ(sig->String().size(), 128u);
    texts.insert(sig->String());
  }
  // A signer that derived its nonce from key and digest alone would repeat itself and leave one
  // text here. Callers must therefore not compare signatures to tell whether two messages are the
  // same.
  EXPECT_EQ(texts.size(), 4u);
}

TEST(SignatureTest, KeysThatCannotSign) {
  const PublicKey pub = GeneratePrivateKey().pub;
  const Hash32 digest = Digest("x");
  // Reading these texts reports no error, so Sign has to check the range itself. The last row is
  // 66 digits, 33 bytes, and must be refused rather than cut to its low 32 bytes.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty scalar"},
      {"00", "zero"},
      {kOrderHex, "the group order"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "above the order"},
      {"01" + std::string(64, '1'), "33 bytes"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Sign(PrivateKeyFromString(c.text, pub), digest).has_value()) << c.why;

  // A scalar that does not belong to the public key signs, but never verifies.
  const PrivateKey mismatched = PrivateKeyFromString("01", pub);
  const auto sig = Sign(mismatched, digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_FALSE(Verify(pub, digest, *sig));
}

TEST(SignatureTest, ScalarRangeForKeys) {
  EXPECT_FALSE(PrivateKeyFromScalar(U256{}).has_value());
  EXPECT_FALSE(PrivateKeyFromScalar(U(kOrderHex)).has_value());
  U256 n_minus_one = U(kOrderHex);
  // The order ends in 0x51, so taking one from the last byte needs no borrow.
  n_minus_one[31] -= 1;
  const auto last = PrivateKeyFromScalar(n_minus_one);
  ASSERT_TRUE(last.has_value());
  // (n-1)G = -G: the generator's X.
  EXPECT_EQ(HexEncode(last->pub.x), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  U256 one{};
  one[31] = 1;
  const auto first = PrivateKeyFromScalar(one);
  ASSERT_TRUE(first.has_value());
  // Scalars 1 and n - 1 give G and -G, which share X and differ in Y. This checks both ends of the
  // allowed range at once.
  EXPECT_EQ(first->pub.x, last->pub.x);
  EXPECT_NE(first->pub.y, last->pub.y);
  EXPECT_EQ(PrivateKeyToString(*first), "01");
}

// A valid signature for an arbitrary point Q, made without its private key:
// with R = aG + bQ, r = x(R) mod n, s = r/b and digest e = a*s, the verifier's
// u1 G + u2 Q = (e/s) G + (r/s) Q = aG + bQ = R. Lets the tests reach points
// whose discrete logarithm nobody knows.
struct Forged {
  Hash32 digest{};
  Signature sig;
};

// The point must be on the curve, as OpenSSL refuses other coordinates. The caller keeps ownership
// of both numbers; everything allocated here is freed before returning.
Forged ForgeFor(const BIGNUM* qx, const BIGNUM* qy) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_new();
  EC_GROUP_get_order(group, n, ctx);
  EC_POINT* q = EC_POINT_new(group);
  EXPECT_EQ(EC_POINT_set_affine_coordinates(group, q, qx, qy, ctx), 1);
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  // The values of a and b are arbitrary, but b must not be zero modulo n because it is inverted
  // below.
  BN_set_word(a, 12345);
  BN_set_word(b, 678910);
  EC_POINT* r_point = EC_POINT_new(group);
  // Computes a*G + b*Q in one call: the first scalar goes with the generator and the second with
  // the given point.
  EC_POINT_mul(group, r_point, a, q, b, ctx);
  BIGNUM* rx = BN_new();
  EC_POINT_get_affine_coordinates(group, r_point, rx, nullptr, ctx);
  BIGNUM* r = BN_new();
  // An x coordinate is below p, not n, so it has to be reduced to be a valid r.
  BN_nnmod(r, rx, n, ctx);
  BIGNUM* s = BN_new();
  BIGNUM* b_inv = BN_mod_inverse(nullptr, b, n, ctx);
  BN_mod_mul(s, r, b_inv, n, ctx);
  BIGNUM* e = BN_new();
  BN_mod_mul(e, a, s, n, ctx);
  Forged out;
  BN_bn2binpad(e, out.digest.data(), 32);
  BN_bn2binpad(r, out.sig.r.data(), 32);
  BN_bn2binpad(s, out.sig.s.data(), 32);
  for (BIGNUM* v : {n, a, b, rx, r, s, b_inv, e}) BN_free(v);
  EC_POINT_free(r_point);
  EC_POINT_free(q);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  return out;
}

// A key set up once answers each check as the free Verify does, whatever
// checks came before it, and keeps doing so once moved.
TEST(SignatureTest, VerifyingKeyReusedAcrossChecks) {
  const PrivateKey key = GeneratePrivateKey();
  std::vector<std::pair<Hash32, Signature>> checks;
  for (int i = 0; i < 4; ++i) {
    const Hash32 digest = Digest("payload " + std::to_string(i));
    checks.push_back({digest, *Sign(key, digest)});
  }
  // Flips one bit of s in the second check and zeroes r in the third. The first and last stay
  // good, so the reused key meets good and bad signatures in turn.
  checks[1].second.s[5] ^= 0x04;     // tampered
  checks[2].second.r = U256{};       // out of range
  VerifyingKey once(key.pub);
  // In the second round the first check runs after the failed ones, so state left behind by a
  // failure would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [digest, sig] : checks) {
      EXPECT_EQ(once.Verify(digest, sig), Verify(key.pub, digest, sig));
    }
  }
  // Agreement alone would also hold if both verifiers were wrong in the same way, so the verdicts
  // are fixed here as well.
  EXPECT_TRUE(once.Verify(checks[0].first, checks[0].second));
  EXPECT_FALSE(once.Verify(checks[1].first, checks[1].second));
  // After the move only the new object is used, and it must carry over both the prepared key and
  // its public form.
  VerifyingKey moved = std::move(once);
  EXPECT_TRUE(moved.Verify(checks[3].first, checks[3].second));
  EXPECT_EQ(moved.Public(), key.pub);
  // Setting up a key that is no curve point must still succeed and then answer false, so callers
  // need no separate check first.
  const VerifyingKey offCurve(PublicKey{});
  EXPECT_FALSE(offCurve.Verify(checks[0].first, checks[0].second));
}

TEST(SignatureTest, PointsOutsideTheCurveNeverVerify) {
  // (0, sqrt(b)) lies on P-256; its X written as p instead of 0 must not be
  // reduced into the same point.
  const U256 y0 = U("66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4");
  BIGNUM* zero = BN_new();
  BN_zero(zero);
  BIGNUM* y = BN_bin2bn(y0.data(), 32, nullptr);
  const Forged forged = ForgeFor(zero, y);
  BN_free(zero);
  BN_free(y);

  const PublicKey on_curve{U256{}, y0};
  // Since the signature fits (0, y0), a verifier that reduced X = p to 0 would accept the first
  // row below. The assertion makes that row a real test.
  ASSERT_TRUE(Verify(on_curve, forged.digest, forged.sig)) << "the forged fixture must verify";
  // A zero half is legal in a real key, so zero X alone must not be taken as a sign of malformed
  // text.
  EXPECT_EQ(PublicKeyToString(on_curve).substr(0, 64), std::string(64, '0'));

  U256 y_plus_one = y0;
  // The last byte is 0xf4, so adding one does not carry.
  y_plus_one[31] += 1;
  const struct {
    PublicKey pub;
    const char* why;
  } cases[] = {
      {PublicKey{U(kPrimeHex), y0}, "X equal to the field prime"},
      {PublicKey{U256{}, y_plus_one}, "off the curve"},
      {PublicKey{}, "zero point"},
      {PublicKeyFromString("zz"), "malformed text"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.pub, forged.digest, forged.sig)) << c.why;
}

TEST(SignatureTest, RAndSOutsideOneToNMinusOneNeverVerify) {
  const KnownAnswer kat;
  const PublicKey pub{kat.qx, kat.qy};
  U256 all_ones;
  all_ones.fill(0xff);
  // In all rows but the last, one value is out of range and the other is the good one, so each
  // limit is tested by itself. The limits are exact: n itself is refused, not only values above
  // it.
  const struct {
    U256 r, s;
    const char* why;
  } cases[] = {
      {U256{}, kat.s, "r zero"},
      {kat.r, U256{}, "s zero"},
      {U(kOrderHex), kat.s, "r equal to n"},
      {kat.r, U(kOrderHex), "s equal to n"},
      {all_ones, kat.s, "r above n"},
      {kat.r, all_ones, "s above n"},
      {U256{}, U256{}, "zero signature from a malformed text"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(pub, kat.m, Signature{c.r, c.s})) << c.why;
}

// ------------------------------------------------------------- batch checks

// A signature whose point R is chosen first, and the key made to fit it: for
// R, a and b, Q = (R - aG)/b; then r = x(R) mod n, s = r/b and e = a*s give
// u1 G + u2 Q = aG + bQ = R.
struct ForgedWithR {
  PublicKey pub;
  Hash32 digest{};
  Signature sig;
};

// Borrows the group, the point and the context, which the caller frees. R must not be the point at
// infinity, which has no affine x.
ForgedWithR ForgeWithR(const EC_GROUP* group, const EC_POINT* r_point, BN_CTX* ctx) {
  BIGNUM* n = BN_new();
  EC_GROUP_get_order(group, n, ctx);
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  BN_set_word(a, 424242);
  BN_set_word(b, 31337);
  BIGNUM* rx = BN_new();
  EXPECT_EQ(EC_POINT_get_affine_coordinates(group, r_point, rx, nullptr, ctx), 1);
  // Q = b^-1 (R - aG)
  EC_POINT* q = EC_POINT_new(group);
  // With no second point this is a*G. The next two calls negate it and add R, giving R - a*G, and
  // the multiplication by the inverse of b then yields Q.
  EC_POINT_mul(group, q, a, nullptr, nullptr, ctx);
  EC_POINT_invert(group, q, ctx);
  EC_POINT_add(group, q, q, r_point, ctx);
  BIGNUM* b_inv = BN_mod_inverse(nullptr, b, n, ctx);
  EC_POINT_mul(group, q, nullptr, q, b_inv, ctx);
  BIGNUM* r = BN_new();
  // When x(R) is at or above n, r comes out as x - n; the test with a high x relies on this.
  BN_nnmod(r, rx, n, ctx);
  BIGNUM* s = BN_new();
  BN_mod_mul(s, r, b_inv, n, ctx);
  BIGNUM* e = BN_new();
  BN_mod_mul(e, a, s, n, ctx);
  BIGNUM* qx = BN_new();
  BIGNUM* qy = BN_new();
  EXPECT_EQ(EC_POINT_get_affine_coordinates(group, q, qx, qy, ctx), 1);
  ForgedWithR out;
  BN_bn2binpad(qx, out.pub.x.data(), 32);
  BN_bn2binpad(qy, out.pub.y.data(), 32);
  BN_bn2binpad(e, out.digest.data(), 32);
  BN_bn2binpad(r, out.sig.r.data(), 32);
  BN_bn2binpad(s, out.sig.s.data(), 32);
  for (BIGNUM* v : {n, a, b, rx, b_inv, r, s, e, qx, qy}) BN_free(v);
  EC_POINT_free(q);
  return out;
}

// The verdicts of a batch, each key handed out from one slot that the next
// call overwrites (as a bounded key cache may), with the number of calls.
std::vector<bool> CheckBatch(const std::vector<SignatureCheck>& checks, const std::vector<PublicKey>& keys,
                             int* calls = nullptr) {
  std::optional<VerifyingKey> slot;
  // A plain array, because std::vector<bool> packs its elements and cannot be viewed as a span of
  // bool. It limits a batch to 64 checks.
  bool ok[64] = {};
  EXPECT_LE(checks.size(), std::size(ok));
  int made = 0;
  VerifyEach(checks,
             [&](size_t i) -> const VerifyingKey& {
               ++made;
               slot.reset();
               // The new key is built in the same storage, so a reference from an earlier call no
               // longer names that key. VerifyEach must finish with each key before asking for the
               // next.
               slot.emplace(keys.at(i));
               return *slot;
             },
             std::span<bool>(ok, checks.size()));
  if (calls) *calls = made;
  return std::vector<bool>(ok, ok + checks.size());
}

// Every verdict of a batch is the lone check's, whatever sits beside it:
// good signatures of several keys, tampered ones, R or S out of range, a key
// off the curve, and batches of one and none.
TEST(BatchVerifyTest, EachVerdictIsTheLoneChecks) {
  const PrivateKey keys[] = {GeneratePrivateKey(), GeneratePrivateKey(), GeneratePrivateKey()};
  const KnownAnswer kat;
  U256 all_ones;
  all_ones.fill(0xff);
  enum Change { kNone, kDigest, kR, kS, kRZero, kSZero, kSOrder, kSAbove, kOtherKey, kOffCurve, kLowS };
  // Eleven kinds over four rounds give 44 checks, and the known answer makes 45, within the 64
  // that CheckBatch holds. As 11 is no multiple of 3, each kind meets all three keys across the
  // rounds.
  const struct {
    Change change;
    bool expected;
  } kinds[] = {{kNone, true},    {kDigest, false}, {kR, false},        {kS, false},
               {kRZero, false},  {kSZero, false},  {kSOrder, false},   {kSAbove, false},
               {kOtherKey, false}, {kOffCurve, false}, {kLowS, true}};
  std::vector<SignatureCheck> checks;
  std::vector<PublicKey> pubs;
  std::vector<bool> expected;
  for (int round = 0; round < 4; ++round) {
    for (const auto& kind : kinds) {
      const PrivateKey& key = keys[checks.size() % 3];
      SignatureCheck c;
      c.digest = Digest("batch " + std::to_string(checks.size()));
      // Signing comes before the change, so the altered rows hold signatures that were good for
      // the original digest and key.
      c.sig = *Sign(key, c.digest);
      PublicKey pub = key.pub;
      switch (kind.change) {
        case kNone: break;
        case kDigest: c.digest[7] ^= 0x10; break;
        case kR: c.sig.r[20] ^= 0x01; break;
        case kS: c.sig.s[3] ^= 0x80; break;
        case kRZero: c.sig.r = U256{}; break;
        case kSZero: c.sig.s = U256{}; break;
        case kSOrder: c.sig.s = U(kOrderHex); break;
        case kSAbove: c.sig.s = all_ones; break;
        // The next key in the ring is always different from the one that signed.
        case kOtherKey: pub = keys[(checks.size() + 1) % 3].pub; break;
        case kOffCurve: pub.y[31] ^= 0x01; break;
        // Replaces s with n - s, whichever of the two was larger. Both forms verify, so the row
        // expects true.
        case kLowS: c.sig.s = OrderMinus(c.sig.s); break;
      }
      checks.push_back(c);
      pubs.push_back(pub);
      expected.push_back(kind.expected);
    }
  }
  // The known answer among them.
  checks.push_back({kat.m, Signature{kat.r, kat.s}});
  pubs.push_back(PublicKey{kat.qx, kat.qy});
  expected.push_back(true);
  ASSERT_LE(checks.size(), 64u);
  // Checks every expected verdict with the single verifier first, so a later mismatch points to
  // the batch code and not to the fixture.
  for (size_t i = 0; i < checks.size(); ++i)
    ASSERT_EQ(Verify(pubs[i], checks[i].digest, checks[i].sig), expected[i]) << "fixture " << i;

  int calls = 0;
  EXPECT_EQ(CheckBatch(checks, pubs, &calls), expected);
  // R or S out of range asks for no key.
  EXPECT_EQ(calls, static_cast<int>(checks.size()) - 4 * 4);
  // Any run of the same signatures, down to one and none, agrees too.
  for (size_t from : {size_t{0}, size_t{5}, size_t{11}, size_t{30}}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
      const size_t end = std::min(checks.size(), from + len);
      const std::vector<SignatureCheck> part(checks.begin() + from, checks.begin() + end);
      const std::vector<PublicKey> partKeys(pubs.begin() + from, pubs.begin() + end);
      EXPECT_EQ(CheckBatch(part, partKeys), std::vector<bool>(expected.begin() + from, expected.begin() + end))
          << "from " << from << " length " << len;
    }
  }
  // A batch of only good signatures passes whole; all bad, fails whole.
  std::vector<SignatureCheck> good;
  std::vector<PublicKey> goodKeys;
  for (size_t i = 0; i < checks.size(); ++i) {
    // Keeps the unchanged rows, the n - s rows and the known answer: 4 + 4 + 1 = 9 signatures.
    if (!expected[i]) continue;
    good.push_back(checks[i]);
    goodKeys.push_back(pubs[i]);
  }
  EXPECT_EQ(CheckBatch(good, goodKeys), std::vector<bool>(good.size(), true));
  // One flipped bit in each digest spoils the whole batch, so no good signature is left to hide a
  // wrong verdict.
  for (auto& c : good) c.digest[0] ^= 1;
  EXPECT_EQ(CheckBatch(good, goodKeys), std::vector<bool>(good.size(), false));
}

// R's affine x at or above the order n (possible, as p > n): r is x - n, and
// the check must accept x = r + n without ever seeing x in affine form.
TEST(BatchVerifyTest, AffineXAtOrAboveTheOrderIsRPlusN) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_new();
  EC_GROUP_get_order(group, n, ctx);
  // The first x from n on that is a point's.
  EC_POINT* r_point = EC_POINT_new(group);
  BIGNUM* x = BN_dup(n);
  int tries = 0;
  // About half of all x values belong to a point, so a few tries are usually enough. The 0 picks
  // the even y; either would do, as only x matters here.
  while (EC_POINT_set_compressed_coordinates(group, r_point, x, 0, ctx) != 1 && tries < 200) {
    // A failed attempt leaves an entry in OpenSSL's error queue, which is cleared so that it
    // cannot be mistaken for a later failure.
    ERR_clear_error();
    BN_add_word(x, 1);
    ++tries;
  }
  ASSERT_LT(tries, 200);
  const ForgedWithR high = ForgeWithR(group, r_point, ctx);
  // And one of an ordinary R, below n, for the same batch.
  EC_POINT* low_point = EC_POINT_new(group);
  BIGNUM* k = BN_new();
  BN_set_word(k, 987654321);
  EC_POINT_mul(group, low_point, k, nullptr, nullptr, ctx);
  const ForgedWithR low = ForgeWithR(group, low_point, ctx);

  ASSERT_TRUE(Verify(high.pub, high.digest, high.sig)) << "the fixture must verify";
  ASSERT_TRUE(Verify(low.pub, low.digest, low.sig));
  // r is x - n: small.
  U256 x_bytes{};
  BN_bn2binpad(x, x_bytes.data(), 32);
  EXPECT_NE(high.sig.r, x_bytes);
  // After at most 199 steps x - n fits in one byte, so the top 30 bytes of r must be zero. This
  // confirms that x really was reduced.
  EXPECT_EQ(std::count(high.sig.r.begin(), high.sig.r.begin() + 30, 0), 30);

  // The same R written as r + 1 verifies nowhere.
  ForgedWithR off = high;
  off.sig.r[31] ^= 1;
  ASSERT_FALSE(Verify(off.pub, off.digest, off.sig));
  // The bad entry stands between good ones, and the high point appears twice, so neither its place
  // nor its neighbours may change a verdict.
  const std::vector<SignatureCheck> checks = {{high.digest, high.sig}, {low.digest, low.sig}, {off.digest, off.sig},
                                              {high.digest, high.sig}};
  EXPECT_EQ(CheckBatch(checks, {high.pub, low.pub, off.pub, high.pub}), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(CheckBatch({checks[0]}, {high.pub}), std::vector<bool>{true});

  for (BIGNUM* v : {n, x, k}) BN_free(v);
  EC_POINT_free(r_point);
  EC_POINT_free(low_point);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
}

TEST(SignatureTest, GeneratedKeysAreDistinctAndMinimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const PrivateKey key = GeneratePrivateKey();
    const std::string text = PrivateKeyToString(key);
    // A scalar below 2^248 has a shorter text, so 64 digits is the upper limit, not a fixed
    // length. The text still holds whole bytes and does not begin with a zero byte.
    EXPECT_LE(text.size(), 64u);
    EXPECT_EQ(text.size() % 2, 0u);
    EXPECT_NE(text.substr(0, 2), "00");
    // The public half belongs to the scalar.
    const auto again = PrivateKeyFromScalar(BytesToBigInt(key.d.data(), key.d.size()));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pub, key.pub);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace varnak
