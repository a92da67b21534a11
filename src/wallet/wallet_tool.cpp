/*
 * Each mode, chosen by its exact name, prints one JSON line on success and returns a number for
 * the process exit status. Inspect takes its mnemonic from the environment and prints the address
 * alone, while Generate prints the new mnemonic with it. Usage and validation errors go to the
 * second stream, so the first carries only JSON.
 */
#include "wallet/wallet_tool.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/json_writer.h"
#include "core/log.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_file.h"

namespace varnak {

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusUsage = 2;     // empty mnemonic, unknown mode
constexpr int kStatusInvalid = 3;   // mnemonic fails BIP-39 validation
constexpr int kStatusFailure = 1;   // the wallet could not be built (logged)

void WriteLine(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

int Inspect(std::FILE* out, std::FILE* err) {
  const char* env = std::getenv(WALLET_MNEMONIC_ENV);
  // An unset variable gives a null pointer, which must not reach a string constructor; it is
  // treated as empty text and ends in status 2.
  std::string mnemonic = NormalizeMnemonic(env ? env : "");
  // Wipes the mnemonic on every return path below. It holds a reference and is declared after the
  // string, so it is destroyed first, while the buffer still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{mnemonic};
  if (mnemonic.empty()) {
    WriteLine(err, "HATA: VARNAK_WALLET_MNEMONIC env değişkeni boş");
    return kStatusUsage;
  }
  if (!ValidateMnemonic(mnemonic)) {
    WriteLine(err, "HATA: geçersiz mnemonic (BIP-39 sözlük/checksum doğrulaması başarısız)");
    return kStatusInvalid;
  }
  std::optional<HDWallet> w = NewHDWalletFromMnemonic(mnemonic, "");
  if (!w) return kStatusFailure;
  JsonWriter json;
  json.BeginObject().Key("blockchain_address").String(w->BlockchainAddress()).EndObject();
  WriteLine(out, json.str());
  return kStatusOk;
}

int Generate(std::FILE* out) {
  std::optional<HDWallet> w = NewHDWallet();
  if (!w) return kStatusFailure;
  JsonWriter json;
  json.BeginObject()
      .Key("mnemonic").String(w->Mnemonic())
      .Key("blockchain_address").String(w->BlockchainAddress())
      .EndObject();
  std::string line = json.Take();
  WriteLine(out, line);
  OPENSSL_cleanse(line.data(), line.size());
  return kStatusOk;
}

}  // namespace

int RunWalletTool(const std::string& mode, std::FILE* out, std::FILE* err) {
  if (mode == "inspect") return Inspect(out, err);
  if (mode == "generate") return Generate(out);
  WriteLine(err, "HATA: bilinmeyen wallet-tool modu: " + Quote(mode) + " (generate | inspect)");
  return kStatusUsage;
}

int RunWalletTool(const std::string& mode) { return RunWalletTool(mode, stdout, stderr); }

}  // namespace varnak
