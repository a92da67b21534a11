/*
 * Converts between entropy and English mnemonics, tidies typed text and stretches a mnemonic into
 * a seed. Both conversions treat the data as one bit string, entropy first and checksum after it,
 * cut into 11-bit word indices with the highest bit first. They share a word table that is built
 * on first use and only read afterwards. Nothing normalises implicitly except ValidateMnemonic, so
 * a caller with typed text must run NormalizeMnemonic before the decoding or seed functions if
 * case and spacing are not to matter.
 */
#include "wallet/bip39.h"

#include <locale.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <wctype.h>

#include <string>
#include <unordered_map>

#include "core/log.h"
#include "crypto/hash.h"

namespace varnak::embedded {
std::string_view File(std::string_view name, bool* found);
}  // namespace varnak::embedded

namespace varnak {

namespace {

constexpr size_t kWordCount = 2048;
constexpr char kSaltPrefix[] = "mnemonic";

// Position to word and word to position. Both hold views into the embedded text instead of copies,
// so that text must stay in place for the life of the process.
struct WordList {
  std::vector<std::string_view> words;
  std::unordered_map<std::string_view, int> index;
};

const WordList& English() {
  static const WordList list = [] {
    WordList l;
    bool found = false;
    std::string_view text = embedded::File("english.txt", &found);
    if (!found) LogFatal("BIP-39 word list english.txt is not embedded in this binary");
    size_t pos = 0;
    // Reading stops at 2049 words, which is enough for the count test below to reject an overlong
    // list.
    while (pos < text.size() && l.words.size() <= kWordCount) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view word = text.substr(pos, end - pos);
      // Accepts CRLF line ends; a carriage return left on the word would make every lookup fail.
      if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
      if (!word.empty()) l.words.push_back(word);
      pos = end + 1;
    }
    if (l.words.size() != kWordCount) LogFatal("BIP-39 word list english.txt does not hold 2048 words");
    for (size_t i = 0; i < l.words.size(); ++i) l.index.emplace(l.words[i], static_cast<int>(i));
    // emplace ignores a key that is already there, so a repeated word shows up as a map smaller
    // than the list.
    if (l.index.size() != kWordCount) LogFatal("BIP-39 word list english.txt holds a word twice");
    return l;
  }();
  return list;
}

// One code point decoded the way Go's UTF-8 decoder does it: an invalid or
// overlong sequence, a surrogate or a value past U+10FFFF decodes as U+FFFD
// of width 1.
char32_t DecodeUtf8(std::string_view s, size_t i, size_t* width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (b0 < 0x80) return b0;
  // The low six bits of the byte k places on, or -1 if it lies past the end or is not of the form
  // 10xxxxxx. The bounds test here is what lets the branches below ask for bytes freely.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2 and needs no
  // later overlong test.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    *width = 2;
    return ((b0 & 0x1F) << 6) | c1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Width is still 1 here, so the next call starts at the very next byte: E0 80 80 yields three
    // U+FFFD, not one.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    *width = 3;
    return cp;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (cp < 0x10000 || cp > 0x10FFFF) return 0xFFFD;
    *width = 4;
    return cp;
  }
  return 0xFFFD;
}

// Expects a valid code point, such as DecodeUtf8 returns. U+00E7 becomes C3 A7; U+FFFD becomes
// three bytes, so one bad input byte can make the output longer than the input.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode White_Space property.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Simple Unicode lower-case mapping through the C.UTF-8 locale's tables; ASCII
// only if that locale is missing.
char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // Opened once and kept for the life of the process. Using an explicit locale keeps the result
  // independent of whatever setlocale has chosen for the program.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return c;
  const wint_t lower = towlower_l(static_cast<wint_t>(c), utf8);
  return static_cast<char32_t>(lower);
}

}  // namespace

const std::vector<std::string_view>& EnglishWordList() { return English().words; }

int EnglishWordIndex(std::string_view word) {
  const auto& index = English().index;
  auto it = index.find(word);
  return it == index.end() ? -1 : it->second;
}

std::optional<std::string> EntropyToMnemonic(const uint8_t* entropy, size_t n) {
  if (n < 16 || n > 32 || n % 4 != 0) return std::nullopt;
  const Hash32 check = Sha256(entropy, n);
  // One checksum bit for each 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits or 12 words, 32
  // bytes give 256 + 8 = 264 bits or 24 words. The total is therefore always a multiple of 11.
  const size_t checksumBits = n * 8 / 32;
  const size_t totalBits = n * 8 + checksumBits;
  auto bitAt = [&](size_t i) -> int {
    const uint8_t byte = i < n * 8 ? entropy[i / 8] : check[(i - n * 8) / 8];
    return (byte >> (7 - i % 8)) & 1;
  };
  const auto& words = English().words;
  std::string out;
  for (size_t w = 0; w < totalBits / 11; ++w) {
    int idx = 0;
    // Eleven bits give 0 to 2047, so the index cannot leave the 2048-word list.
    for (size_t b = 0; b < 11; ++b) idx = (idx << 1) | bitAt(w * 11 + b);
    if (w) out.push_back(' ');
    out.append(words[idx]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> MnemonicToEntropy(std::string_view mnemonic) {
  std::vector<int> indices;
  size_t pos = 0;
  // Stops after a 25th word, which the count test then rejects, so a very long text costs no more
  // than that.
  while (indices.size() <= 24) {
    // find returns npos, the largest size_t, when no space is left; min turns that into the end of
    // the text.
    const size_t end = std::min(mnemonic.find(' ', pos), mnemonic.size());
    // A leading, trailing or doubled space gives an empty word here. The list has none, so the
    // lookup fails and the mnemonic is refused, as is an empty text.
    const int idx = EnglishWordIndex(mnemonic.substr(pos, end - pos));
    if (idx < 0) return std::nullopt;
    indices.push_back(idx);
    if (end == mnemonic.size()) break;
    pos = end + 1;
  }
  const size_t count = indices.size();
  if (count < 12 || count > 24 || count % 3 != 0) return std::nullopt;
  const size_t totalBits = count * 11;
  const size_t checksumBits = totalBits / 33;
  // For 12 words: 132 bits, 4 of them checksum, leaving 128 bits or 16 bytes.
  const size_t entropyBytes = (totalBits - checksumBits) / 8;
  // 24 words carry 264 bits: 33 bytes hold them all.
  std::array<uint8_t, 33> bits{};
  for (size_t i = 0; i < totalBits; ++i) {
    // Bit i comes from word i / 11, highest bit first. Bit 13 is the third bit of the second word
    // (shift 8) and goes to byte 1 at shift 2.
    const int bit = (indices[i / 11] >> (10 - i % 11)) & 1;
    bits[i / 8] |= static_cast<uint8_t>(bit << (7 - i % 8));
  }
  std::vector<uint8_t> entropy(bits.begin(), bits.begin() + entropyBytes);
  const Hash32 check = Sha256(entropy.data(), entropy.size());
  for (size_t i = 0; i < checksumBits; ++i) {
    // The checksum starts right after the last whole entropy byte. It has at most 8 bits, so only
    // the first hash byte is compared.
    const size_t at = entropyBytes * 8 + i;
    const int want = (check[i / 8] >> (7 - i % 8)) & 1;
    const int got = (bits[at / 8] >> (7 - at % 8)) & 1;
    if (want != got) {
      OPENSSL_cleanse(bits.data(), bits.size());
      OPENSSL_cleanse(entropy.data(), entropy.size());
      return std::nullopt;
    }
  }
  OPENSSL_cleanse(bits.data(), bits.size());
  return entropy;
}

bool MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase, uint8_t out[BIP39_SEED_SIZE]) {
  std::string salt = kSaltPrefix;
  salt.append(passphrase);
  const int ok = PKCS5_PBKDF2_HMAC(mnemonic.data(), static_cast<int>(mnemonic.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   BIP39_PBKDF2_ITERATIONS, EVP_sha512(), static_cast<int>(BIP39_SEED_SIZE), out);
  // The salt contains the passphrase, so it is wiped whether or not the hash succeeded.
  OPENSSL_cleanse(salt.data(), salt.size());
  return ok == 1;
}

std::string NormalizeMnemonic(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t width = 1;
    const char32_t cp = DecodeUtf8(text, i, &width);
    i += width;
    if (IsUnicodeSpace(cp)) {
      // A space is only noted here and written before the next visible character. Leading space is
      // dropped because out is still empty, trailing space because nothing follows: "  Abandon
      // ABOUT " becomes "abandon about".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    AppendUtf8(out, ToLowerRune(cp));
  }
  return out;
}

// Accepting a text says nothing about its exact bytes: one typed in capitals passes here, yet
// MnemonicToSeed gives it a different seed from its normalised form.
bool ValidateMnemonic(std::string_view text) {
  std::string normalized = NormalizeMnemonic(text);
  auto entropy = MnemonicToEntropy(normalized);
  OPENSSL_cleanse(normalized.data(), normalized.size());
  if (!entropy) return false;
  OPENSSL_cleanse(entropy->data(), entropy->size());
  return true;
}

}  // namespace varnak
