// BIP-39: the embedded English list, the reference vectors, validation and the
// normalisation of typed texts.
#include "wallet/bip39.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/hex.h"
#include "crypto/hash.h"
#include "wallet_fixture.h"

namespace varnak::embedded {
// Declared here by hand so that the test can read the raw text of the embedded list and not only
// the words parsed from it.
std::string_view File(std::string_view name, bool* found);
}

namespace varnak {
namespace {

using testing::Hex;
using testing::kMnemonic12;
using testing::kMnemonic24;
using testing::LoadTestData;

TEST(Bip39WordList, EmbeddedListIsThePublishedEnglishList) {
  bool found = false;
  std::string_view text = embedded::File("english.txt", &found);
  ASSERT_TRUE(found);
  // The hash covers every byte of the file, so even a changed line ending or a missing final
  // newline fails here.
  EXPECT_EQ(HexEncode(Sha256(text)), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");

  const auto& words = EnglishWordList();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_EQ(EnglishWordIndex("abandon"), 0);
  EXPECT_EQ(EnglishWordIndex("zoo"), 2047);
  // The lookup is exact: a capital letter is enough to miss, and -1 marks a word that is not in
  // the list. Typed words must be lowered first.
  EXPECT_EQ(EnglishWordIndex("Zoo"), -1);
  EXPECT_EQ(EnglishWordIndex(""), -1);
}

TEST(Bip39Vectors, EntropyMnemonicAndSeedAgreeWithReference) {
  JsonValue data = LoadTestData("bip39_vectors.json");
  const JsonValue* passphrase = data.Find("passphrase");
  const JsonValue* english = data.Find("english");
  ASSERT_TRUE(passphrase && english);
  ASSERT_EQ(english->items.size(), 24u);
  for (const JsonValue& v : english->items) {
    // Checked before indexing: entropy, mnemonic, seed and the extended master key, the last being
    // used by the BIP-32 tests.
    ASSERT_EQ(v.items.size(), 4u);
    const std::vector<uint8_t> entropy = Hex(v.items[0].text);
    const std::string& mnemonic = v.items[1].text;
    SCOPED_TRACE(mnemonic);

    EXPECT_EQ(EntropyToMnemonic(entropy.data(), entropy.size()), mnemonic);
    EXPECT_EQ(MnemonicToEntropy(mnemonic), entropy);
    EXPECT_TRUE(ValidateMnemonic(mnemonic));

    uint8_t seed[BIP39_SEED_SIZE];
    // One passphrase from the data file serves all the vectors.
    ASSERT_TRUE(MnemonicToSeed(mnemonic, passphrase->text, seed));
    EXPECT_EQ(HexEncode(seed, sizeof seed), v.items[2].text);
  }
}

// Valid lengths are the multiples of 4 from 16 to 32 bytes. The refused ones include 12 and 36,
// which are multiples of 4 just outside the range, and 15, 17 and 33, which lie right beside valid
// lengths.
TEST(Bip39Entropy, OnlyTheFiveStandardLengthsEncode) {
  const std::vector<uint8_t> bytes(40, 0x5a);
  for (size_t n : {0u, 4u, 12u, 15u, 17u, 33u, 36u, 40u}) {
    EXPECT_FALSE(EntropyToMnemonic(bytes.data(), n).has_value()) << n;
  }
  for (size_t n : {16u, 20u, 24u, 28u, 32u}) {
    auto words = EntropyToMnemonic(bytes.data(), n);
    ASSERT_TRUE(words.has_value()) << n;
    // Each word carries 11 bits and the checksum adds one bit per 4 bytes. For 16 bytes that is
    // 128 + 4 = 132 bits, or 12 words, which equals 16 * 3 / 4; 32 bytes give 264 bits and 24
    // words.
    EXPECT_EQ(std::count(words->begin(), words->end(), ' ') + 1, static_cast<long>(n * 3 / 4)) << n;
    EXPECT_EQ(MnemonicToEntropy(*words), std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
  }
}

struct ValidateCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  const char* name;
  std::string text;
  bool valid;
};

class Bip39Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Bip39Validate, DecidesByWordsCountAndChecksum) {
  EXPECT_EQ(ValidateMnemonic(GetParam().text), GetParam().valid);
}

// Keeps the text up to and including the last space. Without a space rfind gives npos, npos + 1
// wraps to 0, and the word replaces the whole text.
std::string ReplaceLastWord(const std::string& m, const std::string& word) {
  return m.substr(0, m.rfind(' ') + 1) + word;
}

// The invalid cases fail for separate reasons. The checksum cases end in words that are in the
// list and keep the count right, so only the checksum can refuse them, while "yellowish" fails the
// lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bip39Validate,
    ::testing::Values(
        ValidateCase{"twelve", kMnemonic12, true},
        ValidateCase{"twentyfour", kMnemonic24, true},
        ValidateCase{"capitals_and_double_spaces", testing::Upper(testing::Rejoin(kMnemonic24, "  ")), true},
        ValidateCase{"tabs_newlines_and_ends", "\t " + testing::Rejoin(kMnemonic12, "\n\t") + " \r\n", true},
        ValidateCase{"unicode_spaces", testing::Rejoin(kMnemonic12, "\xc2\xa0\xe3\x80\x80"), true},
        // The Kelvin sign lowers to "k": "than\u212a" reads as "thank".
        ValidateCase{"unicode_capital_lowers_to_ascii",
                     "legal winner than\xe2\x84\xaa year wave sausage worth useful legal winner thank yellow", true},
        ValidateCase{"broken_checksum", ReplaceLastWord(kMnemonic12, "year"), false},
        ValidateCase{"broken_checksum_24", ReplaceLastWord(kMnemonic24, "abandon"), false},
        ValidateCase{"thirteen_words", kMnemonic12 + " legal", false},
        ValidateCase{"eleven_words", kMnemonic12.substr(0, kMnemonic12.rfind(' ')), false},
        ValidateCase{"twentyfive_words", kMnemonic24 + " legal", false},
        ValidateCase{"word_not_in_list", ReplaceLastWord(kMnemonic12, "yellowish"), false},
        ValidateCase{"empty", "", false},
        ValidateCase{"blanks_only", " \t\n  ", false},
        ValidateCase{"joined_without_space", "legalwinner thank year wave sausage worth useful legal winner thank yellow",
                     false}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

struct NormalizeCase {
  std::string in;
  std::string out;
};

TEST(Bip39Normalize, LowersSplitsAtWhiteSpaceAndJoinsWithSingleSpaces) {
  // Some literals are split in two because a hex escape takes every hex digit after it: written in
  // one piece, "\x83b" would be a single escape and not a byte followed by the letter b.
  const NormalizeCase cases[] = {
      {"  Abandon\t\tABOUT \n", "abandon about"},
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xc2\xa0\xe2\x80\x83\xe3\x80\x80", ""},               // NBSP, em space, ideographic space
      {"a\xe2\x80\x83" "b\xc2\x85" "c", "a b c"},               // em space, NEL
      {"than\xe2\x84\xaa", "thank"},                            // KELVIN SIGN
      {"\xc3\x87" "A\xc4\x9e", "\xc3\xa7" "a\xc4\x9f"},         // ÇAĞ -> çağ
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},                       // invalid byte -> U+FFFD
      {"a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},               // zero-width space is not white space
  };
  for (const auto& c : cases) {
    // Failures show the input in hex, since several inputs hold invisible or invalid bytes.
    EXPECT_EQ(NormalizeMnemonic(c.in), c.out) << testing::Upper(HexEncode(c.in));
  }
}

// MnemonicToSeed does not normalise and does not refuse these variants, although ValidateMnemonic
// accepts such spacing and capitals. A caller that skips NormalizeMnemonic gets another seed, and
// so other keys, without an error.
TEST(Bip39Seed, TextsAreUsedByteForByte) {
  uint8_t a[BIP39_SEED_SIZE], b[BIP39_SEED_SIZE];
  ASSERT_TRUE(MnemonicToSeed(kMnemonic12, "", a));
  const std::string variants[] = {kMnemonic12 + " ", " " + kMnemonic12, testing::Rejoin(kMnemonic12, "  "),
                                  testing::Upper(kMnemonic12)};
  for (const auto& v : variants) {
    ASSERT_TRUE(MnemonicToSeed(v, "", b));
    EXPECT_NE(HexEncode(a, sizeof a), HexEncode(b, sizeof b)) << v;
  }
  // The passphrase is case-sensitive as well; there is no wrong passphrase, only a different seed.
  ASSERT_TRUE(MnemonicToSeed(kMnemonic12, "TREZOR", a));
  ASSERT_TRUE(MnemonicToSeed(kMnemonic12, "trezor", b));
  EXPECT_NE(HexEncode(a, sizeof a), HexEncode(b, sizeof b));
}

}  // namespace
}  // namespace varnak
