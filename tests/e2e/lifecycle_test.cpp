// The node process from start to end: what a first start leaves in the data
// directory and the log, what a restart keeps, how listener failures end the
// process, and how a signal ends it. Also the fixture's own promise never to
// start a node outside the private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "crypto/sha256.h"
#include "ledger/blockchain.h"
#include "support/chain_builder.h"

namespace varnak::e2e {
namespace {

const std::string kRule(41, '=');

// The position of the first line equal to text at or after from; npos if none.
size_t FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i] == text) return i;
  return std::string::npos;
}

size_t FindPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return i;
  return std::string::npos;
}

std::string LastNonEmptyLine(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty()) return *it;
  return {};
}

ChainList ReadChainFile(const std::filesystem::path& path, int64_t* version) {
  const std::string text = ReadFileText(path);
  JsonValue v;
  EXPECT_TRUE(ParseJson(text, &v).ok()) << path;
  *version = IntMember(v, "version");
  ChainList chain;
  EXPECT_TRUE(DecodeChainJSON(text, &chain).ok()) << path;
  return chain;
}

using LifecycleTest = NodeTest;

TEST_F(LifecycleTest, FirstStartCreatesDataDirWalletAndGenesisChainBeforeTheBanner) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);

  // The directory did not exist (two missing levels) and is owner-only now.
  struct stat st {};
  ASSERT_EQ(::stat(node->dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The wallet file's mnemonic gives the address the banner names.
  const std::optional<HDWallet> wallet = node->NodeWallet();
  ASSERT_TRUE(wallet.has_value()) << ReadFileText(node->WalletFilePath());
  const std::string address = node->BannerAddress();
  EXPECT_EQ(wallet->BlockchainAddress(), address);

  // A one-block chain file named by the API port, version 2, whose block is
  // the tip the API reports.
  int64_t version = 0;
  const ChainList chain = ReadChainFile(node->ChainFilePath(), &version);
  EXPECT_EQ(version, 2);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(LatestBlock(*node), (Tip{0, chain[0]->HashStr()}));

  // Data directory, new wallet and start line come before the banner, whose
  // six lines appear in order.
  const auto lines = node->LogLines();
  const size_t dirLine = FindLine(lines, "Veri dizini: " + node->dataDir());
  const size_t walletLine = FindPrefix(lines, "Yeni cüzdan oluşturuldu: " + address);
  const size_t startLine = FindLine(lines, "VarnakChain başlatılıyor...");
  const std::vector<std::string> banner = {kRule,
                                           "VarnakChain başarıyla başlatıldı",
                                           "Cüzdan Arayüzü: http://localhost:" + std::to_string(node->walletPort()),
                                           "Blockchain API: http://localhost:" + std::to_string(node->apiPort()),
                                           "Blockchain Adresi: " + address,
                                           kRule};
  std::vector<size_t> at;
  size_t from = 0;
  for (const auto& want : banner) {
    const size_t i = FindLine(lines, want, from);
    ASSERT_NE(i, std::string::npos) << "missing banner line: " << want << "\n" << node->LogText();
    at.push_back(i);
    from = i + 1;
  }
  ASSERT_NE(dirLine, std::string::npos) << node->LogText();
  ASSERT_NE(walletLine, std::string::npos) << node->LogText();
  ASSERT_NE(startLine, std::string::npos) << node->LogText();
  EXPECT_LT(dirLine, walletLine);
  EXPECT_LT(walletLine, startLine);
  EXPECT_LT(startLine, at.front());
  const size_t serverLine = FindLine(lines, "Blockchain sunucusu başlatıldı (Port: " + std::to_string(node->apiPort()) + ")");
  ASSERT_NE(serverLine, std::string::npos) << node->LogText();
  EXPECT_LT(serverLine, at.front());
  // Without a node token the guard line is not logged.
  EXPECT_EQ(FindLine(lines, "Mining uçları token ile korunuyor"), std::string::npos);
}

// Every SHA-256 engine gives the same chain: a node forced onto each one
// (VARNAK_SHA256) logs it, mines, and its chain passes validation in this
// process, whose hashes come from the default engine. An unknown name keeps
// the default, with a warning.
TEST_F(LifecycleTest, EverySha256EngineMinesChainsOthersAccept) {
  const struct {
    const char* setting;
    std::string logged;
    bool warned;
  } cases[] = {
      {"portable", "SHA-256 motoru: portable", false},
      {"openssl", "SHA-256 motoru: openssl", false},
      {"fast", "SHA-256 motoru: " + std::string(Sha256EngineName(Sha256ActiveEngine())), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto node = StartNode(Options({}, {{SHA256_ENGINE_ENV, c.setting}}));
    ASSERT_TRUE(node);
    const auto lines = node->LogLines();
    EXPECT_NE(FindLine(lines, c.logged), std::string::npos) << node->LogText();
    EXPECT_EQ(FindPrefix(lines, std::string("UYARI: ") + SHA256_ENGINE_ENV + ": unknown engine") != std::string::npos,
              c.warned)
        << node->LogText();
    MineOne(*node);
    MineOne(*node);
    ChainList chain;
    ASSERT_TRUE(DecodeChainJSON(node->Get("/chain").body, &chain).ok());
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_TRUE(ValidChainWithOracle(chain, std::nullopt));
  }
}

TEST_F(LifecycleTest, RestartKeepsWalletAndEveryMinedBlock) {
  TempDir dir;
  NodeOptions o = Options();
  o.dataDir = (dir.path() / "data").string();
  o.apiPort = FreePort();
  Tip before;
  std::string address;
  {
    auto node = StartNode(o);
    ASSERT_TRUE(node);
    address = node->BannerAddress();
    MineOne(*node);
    MineOne(*node);
    before = LatestBlock(*node);
    ASSERT_EQ(before.height, 2);
    auto end = node->Stop(SIGTERM);
    ASSERT_TRUE(end && end->exited && end->code == 0);
  }
  auto again = StartNode(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->BannerAddress(), address);
  EXPECT_EQ(LatestBlock(*again), before);
  EXPECT_EQ(BalanceUnits(*again, address), 2 * INITIAL_BLOCK_REWARD);
  const auto lines = again->LogLines();
  EXPECT_NE(FindPrefix(lines, "Zincir diskten yüklendi: 3 blok"), std::string::npos) << again->LogText();
  EXPECT_EQ(FindPrefix(lines, "Yeni cüzdan oluşturuldu"), std::string::npos) << again->LogText();
}

TEST_F(LifecycleTest, TwoPortsInOneDataDirShareTheWalletButNotTheChain) {
  TempDir dir;
  NodeOptions o = Options();
  o.dataDir = (dir.path() / "shared").string();
  auto first = StartNode(o);
  ASSERT_TRUE(first);
  auto second = StartNode(o);
  ASSERT_TRUE(second);
  ASSERT_NE(first->apiPort(), second->apiPort());

  EXPECT_EQ(first->BannerAddress(), second->BannerAddress());
  MineOne(*first);
  EXPECT_EQ(LatestBlock(*first).height, 1);
  EXPECT_EQ(LatestBlock(*second).height, 0);
  int64_t version = 0;
  EXPECT_EQ(ReadChainFile(first->ChainFilePath(), &version).size(), 2u);
  EXPECT_EQ(ReadChainFile(second->ChainFilePath(), &version).size(), 1u);
}

// A listener that cannot open ends the process with status 1 and the
// listener's error in the log.
struct ListenerFailureCase {
  const char* name;
  bool occupyPort;
  std::vector<std::string> extraArgs;
  const char* errorText;
};

void PrintTo(const ListenerFailureCase& c, std::ostream* os) { *os << c.name; }

class ListenerFailureTest : public NodeTest, public ::testing::WithParamInterface<ListenerFailureCase> {};

TEST_P(ListenerFailureTest, EndsWithStatusOne) {
  const auto& c = GetParam();
  NodeOptions o = Options(c.extraArgs);
  o.waitReady = false;
  int blocker = -1;
  if (c.occupyPort) {
    blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    o.apiPort = ntohs(addr.sin_port);
  }
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  const auto end = node->WaitExit(std::chrono::seconds(15));
  if (blocker >= 0) ::close(blocker);
  ASSERT_TRUE(end.has_value()) << "the node kept running:\n" << node->LogText();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  EXPECT_NE(node->LogText().find(c.errorText), std::string::npos) << node->LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Listener, ListenerFailureTest,
    ::testing::Values(ListenerFailureCase{"PortInUse", true, {}, "address already in use"},
                      ListenerFailureCase{"BindAddressNotOnMachine", false, {"-node-bind", "192.0.2.1"},
                                          "cannot assign requested address"}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal ends the node at once with status 0 and the closing line last;
// the chain file keeps every appended block.
struct SignalCase {
  const char* name;
  int signal;
  bool duringProofOfWork;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public NodeTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, EndsWithStatusZeroAndClosingLineLast) {
  const auto& c = GetParam();
  TempDir dir;
  NodeOptions o = Options();
  o.apiPort = FreePort();
  size_t blocks = 1;
  if (c.duringProofOfWork) {
    // Ten blocks, the last at difficulty 5 and all within a few seconds, so
    // the next proof is searched at difficulty 5 (about a million hashes).
    o.dataDir = (dir.path() / "data").string();
    testing::ChainOptions slow = testing::SlowMiningOptions(NewAddress(), NowNanos());
    slow.firstTimestamp = NowNanos() - 30 * NANOS_PER_SECOND;
    ASSERT_TRUE(testing::WriteChainFile(o.dataDir, o.apiPort, testing::BuildChain(slow)));
    blocks = 10;
  }
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  std::future<HttpClientResponse> mining;
  if (c.duringProofOfWork) {
    mining = std::async(std::launch::async, [&node] { return node->Request("POST", "/mine", {}, {}, std::chrono::seconds(60)); });
    // The search is under way once the attempt counter moves.
    ASSERT_TRUE(Eventually([&] {
      HttpClientResponse r = node->Get("/mine/status");
      return r.ok() && r.code == 200 && IntMember(ParseBody(r.body), "hash_attempts") > 0;
    }));
  }
  const auto end = node->Stop(c.signal);
  ASSERT_TRUE(end.has_value()) << "the node did not end:\n" << node->LogText();
  EXPECT_TRUE(end->exited) << "signal " << end->signal;
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(LastNonEmptyLine(node->LogLines()), "Uygulama kapatılıyor...") << node->LogText();
  if (mining.valid()) mining.wait();

  int64_t version = 0;
  const ChainList chain = ReadChainFile(node->ChainFilePath(), &version);
  EXPECT_GE(chain.size(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, false},
                                           SignalCase{"Terminate", SIGTERM, false},
                                           SignalCase{"InterruptDuringProofOfWork", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixture itself: without the namespace marker nothing is started.
TEST(NodeFixtureTest, RefusesToStartOutsideThePrivateNetworkNamespace) {
  const char* saved = std::getenv("VARNAK_NETNS");
  const std::string keep = saved ? saved : "";
  ::unsetenv("VARNAK_NETNS");
  std::unique_ptr<NodeProcess> node;
  const Status st = NodeProcess::Start(Options(), &node);
  if (saved) ::setenv("VARNAK_NETNS", keep.c_str(), 1);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("VARNAK_NETNS=1"), std::string::npos) << st.message();
  EXPECT_EQ(node, nullptr);
}

}  // namespace
}  // namespace varnak::e2e
