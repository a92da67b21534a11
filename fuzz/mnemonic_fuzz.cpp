// Mnemonic texts as an operator or a browser page sends them. Normalisation
// is idempotent, and validity does not depend on it.
#include "fuzz_support.h"
#include "wallet/bip39.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnak;
  const std::string_view text = fuzz::AsText(data, size);
  const std::string normal = NormalizeMnemonic(text);
  FUZZ_CHECK(NormalizeMnemonic(normal) == normal);
  FUZZ_CHECK(normal.empty() || (normal.front() != ' ' && normal.back() != ' '));
  const bool valid = ValidateMnemonic(text);
  FUZZ_CHECK(ValidateMnemonic(normal) == valid);
  if (valid) {
    auto entropy = MnemonicToEntropy(normal);
    FUZZ_CHECK(entropy.has_value());
    auto back = EntropyToMnemonic(entropy->data(), entropy->size());
    FUZZ_CHECK(back.has_value() && *back == normal);
  }
  return 0;
}
