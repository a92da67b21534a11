// BIP-39 mnemonics with the English word list: entropy to words, words back to
// entropy with the checksum test, the seed function, and the normalisation the
// wallet applies to texts typed by people.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnak {

inline constexpr size_t BIP39_SEED_SIZE = 64;
inline constexpr int BIP39_PBKDF2_ITERATIONS = 2048;

// The 2048 words of the English list, in list order. The list is embedded in
// the binary; a missing or malformed list ends the process, since no wallet
// can work without it.
const std::vector<std::string_view>& EnglishWordList();

// Index of word in the English list, or -1.
int EnglishWordIndex(std::string_view word);

// Words for 16, 20, 24, 28 or 32 bytes of entropy, lower case, separated by
// single spaces. Any other length gives nullopt.
std::optional<std::string> EntropyToMnemonic(const uint8_t* entropy, size_t n);

// The entropy encoded by a mnemonic whose words are separated by single
// spaces: 12, 15, 18, 21 or 24 words of the list with agreeing checksum bits.
// nullopt otherwise. The text is taken exactly as given (no normalisation).
std::optional<std::vector<uint8_t>> MnemonicToEntropy(std::string_view mnemonic);

// The BIP-39 seed: PBKDF2-HMAC-SHA-512 with the mnemonic's bytes as password,
// "mnemonic" + passphrase as salt, 2048 iterations, 64 bytes. Both texts are
// used byte for byte: no Unicode normalisation and no trimming, so any text
// gives a seed. Returns false only when the hash library fails.
bool MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase, uint8_t out[BIP39_SEED_SIZE]);

// Unicode lower case, split at every run of white space, joined by single
// spaces. A text of white space only gives the empty text. Bytes that are not
// valid UTF-8 become U+FFFD.
std::string NormalizeMnemonic(std::string_view text);

// True when the normalised text is a valid English BIP-39 mnemonic.
bool ValidateMnemonic(std::string_view text);

}  // namespace varnak
