// The node's files and secrets with real node processes: nodes started
// together on one fresh data directory share one wallet; an existing data
// directory keeps its mode; a data directory that cannot take files stops the
// node with status 1; a temporary wallet file left by a dead start is removed;
// a wallet file others can read is narrowed; a chain that cannot be saved makes
// "/mine" answer fail; the browser opener never sees the node's secrets.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/blockchain.h"

namespace varnak::e2e {
namespace {

const std::string kMnemonic =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

using FilesTest = NodeTest;

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void WriteText(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string WalletFileText(const std::string& mnemonic) {
  return "{\n  \"mnemonic\": \"" + mnemonic + "\",\n  \"blockchain_address\": \"x\"\n}";
}

std::string AddressOf(const std::string& mnemonic) { return NewHDWalletFromMnemonic(mnemonic)->BlockchainAddress(); }

TEST_F(FilesTest, NodesStartedTogetherOnOneFreshDirectoryShareOneWallet) {
  constexpr int kTrials = 5;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    TempDir dir;
    NodeOptions o = Options();
    o.dataDir = (dir.path() / "fresh").string();
    o.waitReady = false;
    std::unique_ptr<NodeProcess> a = StartNode(o);
    std::unique_ptr<NodeProcess> b = StartNode(o);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->WaitReady(std::chrono::seconds(30)).ok()) << a->LogText();
    ASSERT_TRUE(b->WaitReady(std::chrono::seconds(30)).ok()) << b->LogText();
    const std::string address = a->BannerAddress();
    EXPECT_FALSE(address.empty());
    EXPECT_EQ(b->BannerAddress(), address);
    std::optional<HDWallet> stored = a->NodeWallet();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->BlockchainAddress(), address);
    for (const NodeProcess* n : {a.get(), b.get()}) {
      const std::string log = n->LogText();
      EXPECT_EQ(log.find("UYARI: cüzdan"), std::string::npos) << log;
      EXPECT_EQ(log.find("HATA"), std::string::npos) << log;
    }
    EXPECT_EQ(a->CountLogLines("Yeni cüzdan oluşturuldu: " + address + " (kurtarma: " +
                               a->WalletFilePath().string() + ")") +
                  b->CountLogLines("Yeni cüzdan oluşturuldu: " + address + " (kurtarma: " +
                                   b->WalletFilePath().string() + ")"),
              1u);
    EXPECT_EQ(ModeOf(o.dataDir), 0700u);
    EXPECT_EQ(ModeOf(a->WalletFilePath()), 0600u);
  }
}

TEST_F(FilesTest, ExistingDataDirectoryKeepsItsMode) {
  for (unsigned mode : {0755u, 01777u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::filesystem::path data = dir.path() / "shared";
    ASSERT_TRUE(std::filesystem::create_directory(data));
    ASSERT_EQ(::chmod(data.c_str(), mode), 0);
    NodeOptions o = Options();
    o.dataDir = data.string();
    std::unique_ptr<NodeProcess> node = StartNode(o);
    ASSERT_TRUE(node);
    EXPECT_EQ(ModeOf(data), mode);
    EXPECT_EQ(ModeOf(node->WalletFilePath()), 0600u);
    EXPECT_TRUE(node->WaitForLogPrefix({"UYARI: veri dizinine sahibinden başkası erişebiliyor: " + data.string()},
                                       std::chrono::seconds(5)));
    node->Stop();
    EXPECT_EQ(ModeOf(data), mode);
  }
}

TEST_F(FilesTest, DataDirectoryThatCannotTakeFilesStopsTheNode) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "plain-file";
  WriteText(file, "x", 0600);
  // Modes do not stop root, so these hold for every user: a path below a
  // regular file, and a directory of the process file system.
  for (const std::string& data : {(file / "data").string(), std::string("/proc/1")}) {
    SCOPED_TRACE(data);
    NodeOptions o = Options();
    o.dataDir = data;
    o.waitReady = false;
    std::unique_ptr<NodeProcess> node = StartNode(o);
    ASSERT_TRUE(node);
    std::optional<ExitInfo> end = node->WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(end.has_value()) << node->LogText();
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 1);
    const std::vector<std::string> lines = node->LogLines();
    bool refused = false;
    for (const auto& l : lines) refused = refused || l.starts_with("HATA: veri dizinine yazılamıyor: ");
    EXPECT_TRUE(refused) << node->LogText();
    const std::string log = node->LogText();
    EXPECT_EQ(log.find("Yeni cüzdan"), std::string::npos);
    EXPECT_EQ(log.find("VarnakChain başarıyla başlatıldı"), std::string::npos);
  }
  EXPECT_EQ(ReadFileText(file), "x");
}

// A mined block whose save fails stays in the chain, but "/mine" does not
// answer success for it; the next save that works writes the whole chain.
TEST_F(FilesTest, MineAnswersFailWhenTheChainCannotBeSaved) {
  std::unique_ptr<NodeProcess> node = StartNode(Options());
  ASSERT_TRUE(node);
  MineOne(*node);
  const std::filesystem::path data = node->dataDir();
  const std::filesystem::path aside = data.string() + ".aside";
  // Nothing can be created below a regular file, not even by root.
  std::filesystem::rename(data, aside);
  WriteText(data, "not a directory", 0600);

  HttpClientResponse r = node->Request("POST", "/mine", {});
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"message":"fail"})");
  EXPECT_EQ(LatestBlock(*node).height, 2);  // the block stays appended
  // The block was to be appended in place: opening the chain file fails.
  const std::string file = node->ChainFilePath().string();
  EXPECT_TRUE(Eventually([&] {
    return node->LogText().find("HATA: zincir diske yazılamadı: open " + file + ": Not a directory") !=
           std::string::npos;
  })) << node->LogText();

  std::filesystem::remove(data);
  std::filesystem::rename(aside, data);
  MineOne(*node);
  ChainList saved;
  const std::string text = ReadFileText(node->ChainFilePath());
  ASSERT_TRUE(DecodeChainJSON(text, &saved).ok()) << text;
  EXPECT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved.back()->HashStr(), LatestBlock(*node).hash);
}

TEST_F(FilesTest, TemporaryWalletFileOfADeadStartIsRemoved) {
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  ASSERT_TRUE(std::filesystem::create_directory(data));
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  const std::filesystem::path stale = data / ".standalone_wallet.json.tmp-k2Lq9Z";
  WriteText(stale, WalletFileText(kMnemonic), 0600);
  NodeOptions o = Options();
  o.dataDir = data.string();
  std::unique_ptr<NodeProcess> node = StartNode(o);
  ASSERT_TRUE(node);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(node->CountLogLines("UYARI: yarım kalmış geçici cüzdan dosyası silindi: " + stale.string()), 1u);
  EXPECT_NE(node->BannerAddress(), AddressOf(kMnemonic));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blockchain_" + std::to_string(node->apiPort()) + ".json",
                                             "standalone_wallet.json"}));
}

TEST_F(FilesTest, WalletFileOthersCanReadIsNarrowedToTheOwner) {
  for (unsigned mode : {0644u, 0666u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::filesystem::path data = dir.path() / "data";
    ASSERT_TRUE(std::filesystem::create_directory(data));
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    WriteText(data / "standalone_wallet.json", WalletFileText(kMnemonic), mode);
    NodeOptions o = Options();
    o.dataDir = data.string();
    std::unique_ptr<NodeProcess> node = StartNode(o);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->BannerAddress(), AddressOf(kMnemonic));
    EXPECT_EQ(ModeOf(data / "standalone_wallet.json"), 0600u);
    EXPECT_TRUE(node->WaitForLogPrefix({"UYARI: cüzdan dosyası " + (data / "standalone_wallet.json").string() +
                                        " sahibinden başkasına açıktı"},
                                       std::chrono::seconds(5)));
    EXPECT_EQ(node->LogText().find(kMnemonic), std::string::npos);
  }
}

// Sets PATH for one scope (the node inherits the test's PATH) and restores it.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(FilesTest, BrowserOpenerGetsNoSecrets) {
  TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  const std::filesystem::path dump = dir.path() / "opener-env.txt";
  ASSERT_TRUE(std::filesystem::create_directory(bin));
  // A stand-in for the desktop's opener: it records its environment and
  // arguments, the dump written under another name and renamed when complete.
  WriteText(bin / "xdg-open",
            "#!/bin/sh\n{ env; echo \"ARGS=$*\"; } > '" + dump.string() + ".part' && mv '" + dump.string() +
                ".part' '" + dump.string() + "'\n",
            0700);
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ScopedPath path(bin.string() + ":" + oldPath);

  const std::string nodeToken = "node-token-5f1d2c";
  const std::string walletToken = "wallet-token-9ab3e7";
  NodeOptions o = Options({"-open"}, {{"VARNAK_WALLET_MNEMONIC", kMnemonic},
                                      {"VARNAK_NODE_TOKEN", nodeToken},
                                      {"VARNAK_WALLET_TOKEN", walletToken},
                                      {"OPENER_TEST_MARKER", "present"}});
  std::unique_ptr<NodeProcess> node = StartNode(o);
  ASSERT_TRUE(node);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dump); }, std::chrono::seconds(20)))
      << node->LogText();
  const std::string env = "\n" + ReadFileText(dump);
  EXPECT_NE(env.find("\nOPENER_TEST_MARKER=present\n"), std::string::npos) << env;
  EXPECT_NE(env.find("ARGS=http://localhost:" + std::to_string(node->walletPort()) + "\n"), std::string::npos)
      << env;
  for (const std::string& secret : {std::string("VARNAK_WALLET_MNEMONIC"), std::string("VARNAK_NODE_TOKEN"),
                                    std::string("VARNAK_WALLET_TOKEN"), kMnemonic, nodeToken, walletToken}) {
    EXPECT_EQ(env.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(node->BannerAddress(), AddressOf(kMnemonic));  // the node itself did get the mnemonic
}

}  // namespace
}  // namespace varnak::e2e
