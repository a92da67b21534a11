// varnak-cli against a real node whose game fork is lowered to height 1, with
// a game oracle key of the test's own and a node token: payments, land and
// item transactions, play rewards, offline signing, key files and a node that
// is down, each through the built executable and checked on the node's API.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/game.h"

namespace varnak::e2e {
namespace {

constexpr char kCapital[] = "8928308280fffff";
constexpr char kSecondCell[] = "8928308280bffff";
constexpr char kToken[] = "e2e-node-token";

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built varnak-cli with args and the given environment (the test's
// own without any VARNAK_ variable but VARNAK_NETNS); waits at most two
// minutes, then kills it.
CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  TempDir dir;
  const std::string outPath = (dir.path() / "out").string();
  const std::string errPath = (dir.path() / "err").string();
  std::vector<std::string> argvText = {VARNAK_CLI_BINARY};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("VARNAK_") && !entry.starts_with("VARNAK_NETNS=")) continue;
    envText.emplace_back(entry);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CliRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  if (pid < 0) return run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "varnak-cli did not end in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ExitInfo e = DecodeWaitStatus(status);
  run.code = e.exited ? e.code : -1;
  run.out = ReadFileText(outPath);
  run.err = ReadFileText(errPath);
  // A race or a memory error in the tool of a sanitized build fails the test.
  if (auto report = SanitizerReport(run.err)) ADD_FAILURE() << "varnak-cli wrote a sanitizer's report:\n" << *report;
  return run;
}

// Writes a private key into a file of the given mode.
std::string WriteKeyFile(const std::filesystem::path& path, const PrivateKey& key, mode_t mode) {
  std::ofstream(path) << PrivateKeyToString(key) << "\n";
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path.string();
}

class CliTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    // The game server's key, made as its operator would make it.
    oracleFile_ = (keys_.path() / "oracle.key").string();
    CliRun key = RunCli({"key", "generate", oracleFile_, "--json"}, {});
    ASSERT_EQ(key.code, 0) << key.err;
    const std::string oraclePublicKey = StringMember(ParseBody(key.out), "public_key");
    node_ = StartNode(Options({"-game-oracle-pubkey", oraclePublicKey},
                              {{"VARNAK_GAME_FORK_HEIGHT", "1"}, {"VARNAK_NODE_TOKEN", kToken}}));
    ASSERT_TRUE(node_);
    wallet_ = node_->NodeWallet();
    ASSERT_TRUE(wallet_.has_value());
  }

  // varnak-cli with the node's URL and its wallet's mnemonic.
  CliRun Cli(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.push_back("--node=" + node_->Url(""));
    env.push_back("VARNAK_WALLET_MNEMONIC=" + wallet_->Mnemonic());
    env.push_back(std::string("VARNAK_NODE_TOKEN=") + kToken);
    return RunCli(args, env);
  }

  void CliOk(const std::vector<std::string>& args) const {
    CliRun r = Cli(args);
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err << "\nnode log:\n" << node_->LogText();
  }

  // One block through "varnak-cli mine".
  void Mine() const {
    CliRun r = Cli({"mine"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out, "mined a block\n");
  }

  int64_t PoolLength() const {
    return IntMember(ParseBody(node_->Get("/transactions").body), "length");
  }

  TempDir keys_;
  std::string oracleFile_;
  std::unique_ptr<NodeProcess> node_;
  std::optional<HDWallet> wallet_;
};

TEST_F(CliTest, PaymentAndBalance) {
  // The mining route is guarded: without the token the node refuses.
  CliRun noToken = RunCli({"mine", "--node=" + node_->Url("")}, {});
  EXPECT_EQ(noToken.code, 1);
  EXPECT_NE(noToken.err.find("forbidden"), std::string::npos) << noToken.err;
  Mine();

  const std::string to = NewAddress();
  CliRun sent = Cli({"send", to, "1.5", "--fee", "0.1", "--json"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  JsonValue answer = ParseBody(sent.out);
  EXPECT_EQ(StringMember(answer, "message"), "success");
  const std::string hash = StringMember(answer, "hash");

  const std::string poolBody = node_->Get("/transactions").body;
  JsonValue pool = ParseBody(poolBody);
  ASSERT_EQ(IntMember(pool, "length"), 1);
  const JsonValue& tx = pool.Find("transactions")->items[0];
  EXPECT_EQ(IntMember(tx, "value"), 150'000'000);
  EXPECT_EQ(IntMember(tx, "fee"), 10'000'000);
  EXPECT_EQ(StringMember(tx, "sender_blockchain_address"), wallet_->BlockchainAddress());
  const std::vector<Transaction> pooled = PoolTransactions(poolBody);
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_EQ(pooled[0].HashStr(), hash);

  Mine();
  CliRun status = Cli({"mine", "status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  JsonValue stats = ParseBody(status.out);
  EXPECT_EQ(IntMember(stats, "height"), 2);
  EXPECT_EQ(IntMember(stats, "blocks_by_me"), 2);
  EXPECT_EQ(IntMember(stats, "pool"), 0);

  CliRun balance = Cli({"balance", to});
  EXPECT_EQ(balance.code, 0) << balance.err;
  EXPECT_EQ(balance.out, to + ": 1.5 VARNAK\n");
  EXPECT_EQ(BalanceUnits(*node_, to), 150'000'000);

  // More than the sender holds is refused before anything is sent.
  CliRun tooMuch = Cli({"send", to, "100000"});
  EXPECT_EQ(tooMuch.code, 1);
  EXPECT_NE(tooMuch.err.find("holds"), std::string::npos) << tooMuch.err;
  EXPECT_EQ(PoolLength(), 0);
}

TEST_F(CliTest, LandClaimTransferAndARefusedSecondClaim) {
  Mine();
  CliOk({"claim", kCapital});
  CliOk({"claim", kSecondCell});
  // A second claim of a cell still waiting in the pool: the node refuses it.
  CliRun pending = Cli({"claim", kSecondCell});
  EXPECT_EQ(pending.code, 1);
  EXPECT_NE(pending.err.find("the node refused"), std::string::npos) << pending.err;
  EXPECT_EQ(node_->CountLogLines("ERROR: Ayni hucre icin bekleyen islem var"), 1u);
  Mine();

  const std::string me = wallet_->BlockchainAddress();
  CliRun lands = Cli({"lands", me});
  EXPECT_EQ(lands.code, 0) << lands.err;
  EXPECT_NE(lands.out.find(std::string(kCapital) + "  " + me + "  (capital)"), std::string::npos) << lands.out;
  EXPECT_NE(lands.out.find("2 plot(s)"), std::string::npos) << lands.out;

  const std::string friendAddress = NewAddress();
  CliRun capital = Cli({"transfer-land", kCapital, friendAddress});
  EXPECT_EQ(capital.code, 1);
  EXPECT_NE(capital.err.find("capital cannot be transferred"), std::string::npos) << capital.err;
  CliOk({"transfer-land", kSecondCell, friendAddress});
  Mine();
  JsonValue cell = ParseBody(node_->Get(std::string("/land?h3=") + kSecondCell).body);
  EXPECT_EQ(StringMember(cell, "owner"), friendAddress);
  EXPECT_FALSE(BoolMember(cell, "capital"));

  // Claiming an owned cell again is refused with the owner's name; nothing is sent.
  CliRun again = Cli({"claim", kSecondCell});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already belongs to " + friendAddress), std::string::npos) << again.err;
  EXPECT_EQ(PoolLength(), 0);
}

TEST_F(CliTest, ItemMintThenTransfer) {
  Mine();
  CliRun minted = Cli({"mint", "sword_1", "--json"});
  ASSERT_EQ(minted.code, 0) << minted.err;
  const std::string id = StringMember(ParseBody(minted.out), "hash");
  Mine();
  const std::string me = wallet_->BlockchainAddress();
  JsonValue mine = ParseBody(node_->Get("/items?id=" + id).body);
  ASSERT_EQ(IntMember(mine, "count"), 1);
  EXPECT_EQ(StringMember(mine.Find("items")->items[0], "owner"), me);
  EXPECT_EQ(StringMember(mine.Find("items")->items[0], "kind"), "sword_1");

  const std::string player = NewAddress();
  CliOk({"transfer-item", id, player});
  Mine();
  CliRun items = Cli({"items", player});
  EXPECT_EQ(items.code, 0) << items.err;
  EXPECT_NE(items.out.find(id + "  sword_1  owner " + player + "  minted by " + me), std::string::npos) << items.out;

  // The item is no longer ours to give.
  CliRun twice = Cli({"transfer-item", id, me});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("its owner is " + player), std::string::npos) << twice.err;
}

TEST_F(CliTest, PlayRewardNeedsTheOraclesKey) {
  Mine();  // height 1: 15 VARNAK accrue to the game pool
  const std::string player = NewAddress();
  const std::string otherFile = WriteKeyFile(keys_.path() / "other.key", GeneratePrivateKey(), 0600);

  CliRun other = Cli({"play-reward", player, "1", "--oracle-key-file", otherFile});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("the node refused"), std::string::npos) << other.err;
  EXPECT_EQ(node_->CountLogLines("ERROR: Oyun odulu oracle anahtariyla imzalanmamis"), 1u);

  CliOk({"play-reward", player, "2", "--payload", R"({"match":7,"rank":"<1>"})", "--oracle-key-file", oracleFile_});
  Mine();
  EXPECT_EQ(BalanceUnits(*node_, player), 200'000'000);
  CliRun economy = Cli({"economy", "--json"});
  EXPECT_EQ(IntMember(ParseBody(economy.out), "minted_units"), 200'000'000);
}

TEST_F(CliTest, SignedOfflineThenPostedLater) {
  Mine();
  const std::string to = NewAddress();
  // Signing contacts no node: the URL given leads nowhere.
  CliRun signedTx = RunCli({"sign", "send", to, "2", "--node=http://127.0.0.1:1"},
                           {"VARNAK_WALLET_MNEMONIC=" + wallet_->Mnemonic()});
  ASSERT_EQ(signedTx.code, 0) << signedTx.err;
  TransactionRequest req;
  ASSERT_TRUE(req.UnmarshalJSON(signedTx.out).ok()) << signedTx.out;
  EXPECT_TRUE(req.Validate());
  EXPECT_EQ(PoolLength(), 0);

  HttpClientResponse posted = node_->Post("/transactions", signedTx.out);
  ASSERT_TRUE(posted.ok()) << posted.status.message();
  EXPECT_EQ(posted.code, 201) << posted.body;
  Mine();
  EXPECT_EQ(BalanceUnits(*node_, to), 200'000'000);
}

TEST_F(CliTest, KeyFileOpenToOthersIsRefused) {
  Mine();
  const PrivateKey key = GeneratePrivateKey();
  const std::string path = WriteKeyFile(keys_.path() / "wallet.key", key, 0644);
  CliRun r = Cli({"send", NewAddress(), "1", "--key-file", path});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(PrivateKeyToString(key)), std::string::npos);
  EXPECT_EQ(PoolLength(), 0);

  // The same key in an owner-only file signs (and is refused by the node for
  // want of funds only after the CLI's own balance check).
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  CliRun owner = Cli({"send", NewAddress(), "1", "--key-file", path});
  EXPECT_EQ(owner.code, 1);
  EXPECT_NE(owner.err.find("holds 0 VARNAK"), std::string::npos) << owner.err;
}

TEST_F(CliTest, StatusFollowsTheChainAndThePool) {
  CliRun genesis = Cli({"status"});
  ASSERT_EQ(genesis.code, 0) << genesis.err;
  EXPECT_NE(genesis.out.find("height: 0\nblocks: 1\n"), std::string::npos) << genesis.out;
  EXPECT_NE(genesis.out.find("mining: false"), std::string::npos) << genesis.out;

  Mine();
  CliOk({"send", NewAddress(), "1"});
  CliRun json = Cli({"status", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  JsonValue v = ParseBody(json.out);
  EXPECT_EQ(IntMember(v, "height"), 1);
  EXPECT_EQ(IntMember(v, "blocks"), 2);
  EXPECT_EQ(IntMember(v, "pool_length"), 1);
  HttpHeaders token;
  token.Set("X-Varnak-Node-Token", kToken);
  const JsonValue stats = ParseBody(node_->Request("GET", "/mine/status", {}, token).body);
  EXPECT_EQ(IntMember(v, "last_block_timestamp"), IntMember(stats, "last_block_time"));
}

TEST_F(CliTest, ANodeThatIsDownGivesStatusThree) {
  const uint16_t port = node_->apiPort();
  node_->Stop();
  CliRun r = RunCli({"block", "latest", "--node=http://127.0.0.1:" + std::to_string(port)}, {});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("cannot reach the node at http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace varnak::e2e
