// The node's wallet at start: from the environment, from the wallet file, or
// new and written to the file; files that cannot be used are never lost.
#include "wallet/wallet_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/log.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::kMnemonic12;
using testing::kMnemonic24;
using testing::kOtherMnemonic24;
using testing::MnemonicEnv;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// The single message expected for each refused value of the variable, whether or not a wallet file
// exists beside it.
constexpr char kEnvInvalid[] =
    "VARNAK_WALLET_MNEMONIC geçersiz (BIP-39 doğrulaması başarısız); cüzdan dosyanız bozulmuş olabilir";

// Derives the expected address straight from the words, without going through the loader under
// test. The result is dereferenced unchecked, so pass only text that yields a wallet; it need not
// be valid BIP-39, as "hello world" below shows.
std::string AddressOf(const std::string& mnemonic) {
  return NewHDWalletFromMnemonic(mnemonic, "")->BlockchainAddress();
}

// The exact bytes the loader writes: two-space indent, this key order, no newline at the end.
// Nothing is escaped here, so a mnemonic holding quotes or backslashes has to be spelled out as
// raw JSON instead.
std::string WalletFileText(const std::string& mnemonic, const std::string& address) {
  return "{\n  \"mnemonic\": \"" + mnemonic + "\",\n  \"blockchain_address\": \"" + address + "\"\n}";
}

// GoogleTest builds a new fixture for each test, so each one begins with its own directory. Loops
// inside a test share it, though, and files from one pass are still there in the next.
class WalletFileTest : public ::testing::Test {
 protected:
  std::string FilePath() const { return dir_.path() + "/standalone_wallet.json"; }
  TempDir dir_;
};

TEST_F(WalletFileTest, FirstStartCreatesTheFileAndTheSecondLoadsIt) {
  MnemonicEnv env(std::nullopt);
  std::string address;
  {
    ScopedLogCapture log;
    std::optional<HDWallet> w = loadOrCreateHDWallet(dir_.path());
    ASSERT_TRUE(w.has_value());
    address = w->BlockchainAddress();
    EXPECT_TRUE(ValidateMnemonic(w->Mnemonic()));
    // The stored words must already be in normal form: text from the file is used as written while
    // the environment is normalised, and both routes have to lead to the same wallet.
    EXPECT_EQ(NormalizeMnemonic(w->Mnemonic()), w->Mnemonic());
    // 24 words with one blank between neighbours make 23 blanks.
    EXPECT_EQ(std::count(w->Mnemonic().begin(), w->Mnemonic().end(), ' '), 23);
    EXPECT_EQ(ReadFileText(FilePath()), WalletFileText(w->Mnemonic(), address));
    EXPECT_TRUE(log.Contains("Yeni cüzdan oluşturuldu: " + address + " (kurtarma: " + FilePath() + ")"));
    EXPECT_FALSE(log.Contains("UYARI"));
    // The mnemonic is the secret itself; the log may name the address and the path but not the
    // words.
    EXPECT_FALSE(log.Contains(w->Mnemonic()));
  }
  struct stat st{};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"standalone_wallet.json"});  // no temporary file left

  // The first capture ended with its block, so the creation message of the first start cannot
  // satisfy or spoil the checks on the second.
  ScopedLogCapture log;
  std::optional<HDWallet> again = loadOrCreateHDWallet(dir_.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->BlockchainAddress(), address);
  EXPECT_TRUE(log.Contains("Cüzdan diskten yüklendi: " + address));
  EXPECT_FALSE(log.Contains("Yeni cüzdan"));
}

TEST_F(WalletFileTest, EnvironmentWinsAndTheFileIsNotTouched) {
  // File and environment hold different mnemonics, so the address alone tells which source was
  // used.
  const std::string fileText = WalletFileText(kMnemonic24, AddressOf(kMnemonic24));
  WriteFileText(FilePath(), fileText);
  struct stat before{};
  ASSERT_EQ(::stat(FilePath().c_str(), &before), 0);

  // Normalisation applies to the environment: capitals and extra blanks give
  // the same wallet as the normal form.
  const std::string envValues[] = {kOtherMnemonic24,
                                   "  " + testing::Upper(testing::Rejoin(kOtherMnemonic24, " \t ")) + "\n"};
  for (const auto& value : envValues) {
    SCOPED_TRACE(value);
    MnemonicEnv env(value);
    ScopedLogCapture log;
    std::optional<HDWallet> w = loadOrCreateHDWallet(dir_.path());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->Mnemonic(), kOtherMnemonic24);
    EXPECT_EQ(w->BlockchainAddress(), AddressOf(kOtherMnemonic24));
    EXPECT_TRUE(log.Contains("Cüzdan güvenli kanaldan yüklendi (env): " + w->BlockchainAddress()));
    EXPECT_FALSE(log.Contains("diskten"));
  }
  struct stat after{};
  ASSERT_EQ(::stat(FilePath().c_str(), &after), 0);
  EXPECT_EQ(ReadFileText(FilePath()), fileText);
  // Equal text would not reveal a rewrite with the same bytes. The modification time exposes a
  // write in place, the inode number a replacement by rename.
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(WalletFileTest, InvalidEnvironmentStopsWithoutFallingBackToTheFile) {
  const std::string fileText = WalletFileText(kMnemonic24, AddressOf(kMnemonic24));
  // Blanks alone are refused, unlike an empty value, which counts as unset. Adding a word to
  // twelve gives thirteen, a length BIP-39 does not have; swapping the last word keeps the count,
  // so the refusal has to come from a check beyond counting.
  const std::string values[] = {"   ", "\t\n", kMnemonic12 + " legal",
                                kMnemonic12.substr(0, kMnemonic12.rfind(' ')) + " year"};
  // The pass without a file must come first: the file written in the second pass stays in the
  // shared directory and would break the check that it is empty.
  for (bool withFile : {false, true}) {
    for (const auto& value : values) {
      SCOPED_TRACE(value + (withFile ? " with file" : " without file"));
      if (withFile) WriteFileText(FilePath(), fileText);
      MnemonicEnv env(value);
      ScopedLogCapture log;
      EXPECT_FALSE(loadOrCreateHDWallet(dir_.path()).has_value());
      EXPECT_TRUE(log.Contains(kEnvInvalid));
      if (withFile) {
        EXPECT_EQ(ReadFileText(FilePath()), fileText);
      } else {
        EXPECT_TRUE(dir_.Entries().empty());
      }
    }
  }
}

TEST_F(WalletFileTest, EmptyEnvironmentCountsAsUnset) {
  // The stored address is not compared with the derived one; "ignored" in its place does not stop
  // the load.
  WriteFileText(FilePath(), WalletFileText(kMnemonic24, "ignored"));
  MnemonicEnv env(std::string(""));
  ScopedLogCapture log;
  std::optional<HDWallet> w = loadOrCreateHDWallet(dir_.path());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->BlockchainAddress(), AddressOf(kMnemonic24));
  EXPECT_TRUE(log.Contains("Cüzdan diskten yüklendi: " + w->BlockchainAddress()));
}

struct StoredCase {
  const char* name;
  std::string fileText;
  std::string mnemonic;  // the text the wallet must be built from
};

// Words from the file are neither normalised nor validated, in contrast to the environment.
// Changing them on load would silently derive another address and hide the funds of the existing
// one.
TEST_F(WalletFileTest, StoredMnemonicIsUsedAsWritten) {
  MnemonicEnv env(std::nullopt);
  const std::string capitals = testing::Upper(testing::Rejoin(kMnemonic24, "  "));
  const StoredCase cases[] = {
      {"capitals_and_double_spaces", WalletFileText(capitals, AddressOf(kMnemonic24)), capitals},
      {"not_bip39", WalletFileText("hello world", "x"), "hello world"},
      {"compact_other_keys_and_case", R"({"other":1,"MNEMONIC":")" + kMnemonic12 + R"("})", kMnemonic12},
      {"escaped_text", R"({"mnemonic":"a\u0062c \"q\""})", "abc \"q\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileText(FilePath(), c.fileText);
    ScopedLogCapture log;
    std::optional<HDWallet> w = loadOrCreateHDWallet(dir_.path());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->Mnemonic(), c.mnemonic);
    EXPECT_EQ(w->BlockchainAddress(), AddressOf(c.mnemonic));
    EXPECT_TRUE(log.Contains("Cüzdan diskten yüklendi: " + w->BlockchainAddress()));
    EXPECT_EQ(ReadFileText(FilePath()), c.fileText);
  }
  // Proves that the first case can fail: if both spellings gave one address, normalising on load
  // would go unnoticed by the address check.
  EXPECT_NE(AddressOf(capitals), AddressOf(kMnemonic24));
}

TEST_F(WalletFileTest, UnusableFileStopsTheStartAndIsLeftAsItIs) {
  MnemonicEnv env(std::nullopt);
  // An empty file counts as unusable, not as absent. The rest cover broken JSON, a top level that
  // is not an object, a missing or empty mnemonic, values of the wrong type, and a good object
  // followed by extra text.
  const std::string texts[] = {
      "",
      "{",
      "not json",
      "[]",
      "\"mnemonic\"",
      "{}",
      R"({"mnemonic":""})",
      R"({"mnemonic":null})",
      R"({"mnemonic":42})",
      R"({"mnemonic":["a"]})",
      R"({"mnemonic":"abandon"} trailing)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    WriteFileText(FilePath(), text);
    ScopedLogCapture log;
    EXPECT_FALSE(loadOrCreateHDWallet(dir_.path()).has_value());
    EXPECT_TRUE(log.Contains("HATA: cüzdan dosyası kullanılamıyor: " + FilePath()));
    // Creating a wallet here would replace a file from which the owner might still recover the
    // words.
    EXPECT_FALSE(log.Contains("Yeni cüzdan"));
    EXPECT_EQ(ReadFileText(FilePath()), text);
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"standalone_wallet.json"});
  }
}

TEST_F(WalletFileTest, UnreadablePathStopsTheStart) {
  MnemonicEnv env(std::nullopt);
  // A directory in the file's place cannot be read as a file.
  ASSERT_TRUE(std::filesystem::create_directory(FilePath()));
  // Gives the directory some content, so that clearing it away to make room for a wallet file
  // would be noticed.
  WriteFileText(FilePath() + "/keep", "x");
  ScopedLogCapture log;
  EXPECT_FALSE(loadOrCreateHDWallet(dir_.path()).has_value());
  EXPECT_TRUE(log.Contains("HATA: cüzdan dosyası kullanılamıyor: " + FilePath()));
  EXPECT_EQ(ReadFileText(FilePath() + "/keep"), "x");
}

TEST_F(WalletFileTest, NewWalletThatCannotBeStoredStopsTheStart) {
  MnemonicEnv env(std::nullopt);
  // The reason tells the two failing steps apart: a missing directory already fails at the lock,
  // while the other gets past it and fails at the write.
  struct Case {
    const char* name;
    std::string dir;
    const char* reason;
  };
  // /proc/1 exists, yet no one (root included) can create a file in it.
  const Case cases[] = {{"missing_directory", dir_.path() + "/absent", "HATA: veri dizini kilitlenemedi: "},
                        {"directory_refusing_files", "/proc/1", "HATA: cüzdan diske yazılamadı: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    EXPECT_FALSE(loadOrCreateHDWallet(c.dir).has_value());
    EXPECT_TRUE(log.Contains(c.reason));
    EXPECT_FALSE(log.Contains("Yeni cüzdan oluşturuldu"));  // no recovery file named that does not exist
  }
  // The missing directory must not be created on the way either.
  EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(WalletFileTest, FileOthersCanAccessIsNarrowedToTheOwner) {
  MnemonicEnv env(std::nullopt);
  const std::string fileText = WalletFileText(kMnemonic24, AddressOf(kMnemonic24));
  struct Case {
    unsigned mode;
    unsigned after;
    bool warned;
  };
  // Group and other bits are cleared and the owner's bits kept: 0777 becomes 0700, 0640 becomes
  // 0600. 0400 gains no write bit and brings no warning. It stands last, so no later round has to
  // write over a read-only file.
  const Case cases[] = {{0644, 0600, true},  {0666, 0600, true},  {0640, 0600, true},  {0604, 0600, true},
                        {0660, 0600, true},  {0777, 0700, true},  {0600, 0600, false}, {0400, 0400, false}};
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0644 shows up as 420.
    SCOPED_TRACE(c.mode);
    WriteFileText(FilePath(), fileText);
    ASSERT_EQ(::chmod(FilePath().c_str(), c.mode), 0);
    ScopedLogCapture log;
    std::optional<HDWallet> w = loadOrCreateHDWallet(dir_.path());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->BlockchainAddress(), AddressOf(kMnemonic24));
    struct stat st{};
    ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
    // The wider mask also takes in the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    // Comparing with the flag checks both directions: the warning must appear for an open file and
    // stay away for a private one.
    EXPECT_EQ(log.Contains("UYARI: cüzdan dosyası " + FilePath() + " sahibinden başkasına açıktı"), c.warned);
    EXPECT_EQ(ReadFileText(FilePath()), fileText);
    EXPECT_FALSE(log.Contains(kMnemonic24));
  }
}

TEST_F(WalletFileTest, TemporaryWalletFilesOfADeadStartAreRemoved) {
  MnemonicEnv env(std::nullopt);
  // The leading dot and the whole prefix decide; what follows may be empty. The names kept below
  // each miss part of that pattern.
  const std::string stale[] = {".standalone_wallet.json.tmp-Ab12Cd", ".standalone_wallet.json.tmp-"};
  const std::string kept[] = {".blockchain_5001.json.tmp", "standalone_wallet.json.tmp-x", "notes"};
  for (bool withWallet : {false, true}) {
    SCOPED_TRACE(withWallet ? "wallet file present" : "first start");
    TempDir dir;
    const std::string walletPath = dir.path() + "/standalone_wallet.json";
    if (withWallet) WriteFileText(walletPath, WalletFileText(kMnemonic24, AddressOf(kMnemonic24)));
    // The leftovers hold a complete, loadable wallet with other words, so adopting one instead of
    // deleting it would show in the address.
    for (const auto& name : stale) WriteFileText(dir.path() + "/" + name, WalletFileText(kOtherMnemonic24, "x"));
    for (const auto& name : kept) WriteFileText(dir.path() + "/" + name, "keep");
    ScopedLogCapture log;
    std::optional<HDWallet> w = loadOrCreateHDWallet(dir.path());
    ASSERT_TRUE(w.has_value());
    if (withWallet) {
      EXPECT_EQ(w->BlockchainAddress(), AddressOf(kMnemonic24));
    }
    EXPECT_NE(w->BlockchainAddress(), AddressOf(kOtherMnemonic24));
    for (const auto& name : stale) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + name)) << name;
      EXPECT_TRUE(log.Contains("UYARI: yarım kalmış geçici cüzdan dosyası silindi: " + dir.path() + "/" + name));
    }
    for (const auto& name : kept) EXPECT_EQ(ReadFileText(dir.path() + "/" + name), "keep") << name;
    EXPECT_FALSE(log.Contains(kOtherMnemonic24));
  }
}

TEST_F(WalletFileTest, StartsRacingOnOneDirectoryShareOneWallet) {
  MnemonicEnv env(std::nullopt);
  constexpr int kStarts = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    ScopedLogCapture log;
    // Sized before the threads start, so each writes its own element and nothing is reallocated;
    // no lock is needed, and the results are read only after the joins.
    std::vector<std::optional<HDWallet>> wallets(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i)
      threads.emplace_back([&wallets, &dir, i] { wallets[i] = loadOrCreateHDWallet(dir.path()); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(wallets[0].has_value());
    for (const auto& w : wallets) {
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(w->BlockchainAddress(), wallets[0]->BlockchainAddress());
    }
    // One start creates the wallet and the other seven must find it on disk. A start that
    // generated its own words would raise this count or differ in address.
    EXPECT_EQ(log.Count("Yeni cüzdan oluşturuldu: "), 1u);
    EXPECT_EQ(log.Count("Cüzdan diskten yüklendi: " + wallets[0]->BlockchainAddress()), kStarts - 1u);
    // A start that took the temporary file of a running one for a leftover would log its removal
    // as a warning.
    EXPECT_FALSE(log.Contains("UYARI"));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"standalone_wallet.json"});
  }
}

TEST(IndentJson, TwoSpacesPerLevelAndStringsUntouched) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"a":[1,2],"b":{},"c":{"d":null}})",
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": {\n    \"d\": null\n  }\n}"},
      {R"({"k,:{[":"v\"},:[\\","e":"\u003c"})", "{\n  \"k,:{[\": \"v\\\"},:[\\\\\",\n  \"e\": \"\\u003c\"\n}"},
      {R"(["x"])", "[\n  \"x\"\n]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IndentJson(in), out) << in;
}

}  // namespace
}  // namespace varnak
