// Shared helpers for the wallet tests: the vector files, hex, a temporary
// directory and a guard that restores VARNAK_WALLET_MNEMONIC.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/json_reader.h"

namespace varnak::testing {

// Valid mnemonics of the BIP-39 reference vectors.
inline const std::string kMnemonic12 =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
inline const std::string kMnemonic24 =
    "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
    "maple dilemma loan word shrug inflict delay length";
inline const std::string kOtherMnemonic24 =
    "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash "
    "devote level hobby quick inner drive ghost inside";

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A JSON file under tests/data, parsed; fails the test when it cannot be read.
inline JsonValue LoadTestData(const std::string& name) {
  const std::string path = std::string(VARNAK_SOURCE_DIR) + "/tests/data/" + name;
  JsonValue v;
  Status s = ParseJson(ReadFileText(path), &v);
  EXPECT_TRUE(s.ok()) << path << ": " << s.message();
  return v;
}

inline std::vector<uint8_t> Hex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(std::vector<uint8_t>{});
}

// Upper case for ASCII letters.
inline std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Words joined by the given separator instead of single spaces.
inline std::string Rejoin(const std::string& words, const std::string& sep) {
  std::string out;
  for (char c : words) {
    if (c == ' ') out += sep;
    else out.push_back(c);
  }
  return out;
}

// Named apart from ledger_fixture.h's TempDir: the unit tests share one
// executable, where two different classes of one name would break the
// one-definition rule.
class WalletTempDir {
 public:
  WalletTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnak-wallet-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~WalletTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};
using TempDir = WalletTempDir;

// Sets or clears VARNAK_WALLET_MNEMONIC for one scope and restores it after.
class MnemonicEnv {
 public:
  explicit MnemonicEnv(const std::optional<std::string>& value) {
    if (const char* old = ::getenv("VARNAK_WALLET_MNEMONIC")) saved_ = old;
    if (value) ::setenv("VARNAK_WALLET_MNEMONIC", value->c_str(), 1);
    else ::unsetenv("VARNAK_WALLET_MNEMONIC");
  }
  ~MnemonicEnv() {
    if (saved_) ::setenv("VARNAK_WALLET_MNEMONIC", saved_->c_str(), 1);
    else ::unsetenv("VARNAK_WALLET_MNEMONIC");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace varnak::testing
