// varnak-cli's own rules: its command line, the transactions it builds for
// each command (fields, payload bytes, the refusals it makes before signing),
// the signature the ledger verifies, and its exit statuses and answers against
// a stand-in node on loopback.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_args.h"
#include "cli/tx_builder.h"
#include "core/mutex.h"
#include "ledger/blockchain.h"
#include "ledger/checkpoint_key.h"
#include "ledger/economy.h"
#include "ledger/game.h"
#include "loopback_peer.h"
#include "wallet/hd_wallet.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using cli::BuildResult;
using Kind = BuildResult::Kind;

// The land cell that the claim and transfer builders accept. The refusal rows further down use a
// cell at another resolution, a copy one digit short and a text that is no cell.
constexpr char kCell[] = "8928308280fffff";

// Makes a new wallet on each call, so two calls give different addresses. A test that compares an
// address must keep the result in a variable.
std::string SomeAddress() { return NewWallet().BlockchainAddress(); }

// -- command line -------------------------------------------------------------

cli::CliInvocation Parse(std::vector<std::string> args, Status* st) {
  // The parser expects the program name first, as in a real argv. The pointers borrow from args,
  // which is a by-value parameter and so outlives the parse.
  std::vector<const char*> argv{"varnak-cli"};
  for (const auto& a : args) argv.push_back(a.c_str());
  cli::CliInvocation inv;
  *st = cli::ParseCliArgs(static_cast<int>(argv.size()), argv.data(), &inv);
  return inv;
}

// Covers one dash and two, and values given after "=" or as the next argument. A boolean flag
// takes no separate value, so the "1.25" after "-json" stays a word, and "0x10" is read as
// hexadecimal, giving 16.
TEST(CliArgsTest, OptionsStandAnywhereInEitherForm) {
  Status st;
  auto inv = Parse({"send", "--fee", "0.5", "ADDR", "-json", "1.25", "--node=http://127.0.0.1:9/", "--index", "0x10",
                    "-account=3"},
                   &st);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(inv.words, (std::vector<std::string>{"send", "ADDR", "1.25"}));
  EXPECT_EQ(inv.options.fee, "0.5");
  EXPECT_TRUE(inv.options.json);
  EXPECT_EQ(inv.options.nodeUrl, "http://127.0.0.1:9/");
  EXPECT_EQ(inv.options.index, 16u);
  EXPECT_EQ(inv.options.account, 3u);

  // After "--" everything is a word, and a lone "-" always is.
  inv = Parse({"--json=false", "play-reward", "--", "--payload", "-"}, &st);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(inv.options.json);
  EXPECT_EQ(inv.words, (std::vector<std::string>{"play-reward", "--payload", "-"}));
  EXPECT_FALSE(inv.options.payload.has_value());
}

// Each row must be refused as a whole. The failure text prints the first two arguments, so a new
// row needs at least two entries.
TEST(CliArgsTest, RefusesWhatItCannotRead) {
  const std::vector<std::vector<std::string>> bad = {
      {"status", "--token", "secret"},          // no such option: tokens come from the environment
      {"send", "A", "1", "--fee"},              // value missing
      {"--index", "4294967296", "address"},     // beyond 32 bits
      {"--account", "-1", "address"},           // not unsigned
      {"--json=maybe", "status"},               // not a boolean
      {"--fee", "1", "--fee", "2", "send"},     // twice
  };
  for (const auto& args : bad) {
    // A fresh status for each row keeps one row's refusal from counting for the next.
    Status st;
    Parse(args, &st);
    EXPECT_FALSE(st.ok()) << args[0] << " " << args[1];
  }
}

// -- building transactions ------------------------------------------------------

TEST(CliTxBuilderTest, EachCommandBuildsTheFieldsTheLedgerExpects) {
  const std::string to = SomeAddress();
  const std::string id(64, 'a');
  // The builders run while this table is being initialised, before the loop. Amount texts become
  // whole units of 0.00000001: "1.5" gives 150,000,000, "0.00000001" gives 1, and blanks around
  // "2" are ignored. An empty fee text means 0. The land claim and the mint carry their fixed
  // charge as the value sent to the burn address, while the fee stays 0.
  struct Case {
    const char* name;
    BuildResult built;
    cli::TxDraft want;
  } cases[] = {
      {"send", cli::BuildPayment(to, "1.5", ""), {"", to, 150'000'000, 0, ""}},
      {"send with fee", cli::BuildPayment(to, " 2 ", "0.00000001"), {"", to, 200'000'000, 1, ""}},
      {"claim", cli::BuildLandClaim(kCell, ""), {"claim_hex", std::string(BURN_ADDRESS), CLAIM_FEE, 0,
                                                 R"({"h3":"8928308280fffff"})"}},
      {"transfer-land", cli::BuildLandTransfer(kCell, to, "0.1"),
       {"transfer_hex", to, 0, 10'000'000, R"({"h3":"8928308280fffff"})"}},
      {"mint", cli::BuildItemMint("sword_2", ""), {"mint_item", std::string(BURN_ADDRESS), MINT_FEE, 0,
                                                   R"({"kind":"sword_2"})"}},
      {"transfer-item", cli::BuildItemTransfer(id, to, ""), {"transfer_item", to, 0, 0, R"({"item":")" + id + "\"}"}},
      {"play-reward", cli::BuildPlayReward(to, "3", "level<2>&done"), {"play_reward", to, 300'000'000, 0,
                                                                       "level<2>&done"}},
  };
  for (const auto& c : cases) {
    // A failed build ends the test here with its message, before any comparison of draft fields.
    ASSERT_TRUE(c.built.ok()) << c.name << ": " << c.built.message;
    EXPECT_EQ(c.built.draft.type, c.want.type) << c.name;
    EXPECT_EQ(c.built.draft.recipient, c.want.recipient) << c.name;
    EXPECT_EQ(c.built.draft.value, c.want.value) << c.name;
    EXPECT_EQ(c.built.draft.fee, c.want.fee) << c.name;
    EXPECT_EQ(c.built.draft.payload, c.want.payload) << c.name;
  }
}

TEST(CliTxBuilderTest, RefusesWhatTheNodeWouldRefuseWithTheRule) {
  const std::string to = SomeAddress();
  // Changes only the last character, and always to a different one: an "a" becomes "b" and
  // anything else becomes "a". The address keeps its length and prefix, so only its validity check
  // can refuse it.
  std::string badChecksum = to;
  badChecksum.back() = badChecksum.back() == 'a' ? 'b' : 'a';
  // Two kinds of refusal are kept apart. kUsage means an amount or fee text could not be read as a
  // permitted number. kRefused means the text was readable but the transaction breaks a ledger
  // rule, such as a zero payment or an invalid recipient.
  struct Case {
    const char* name;
    BuildResult built;
    Kind kind;
    std::string reason;  // a part of the message
  } cases[] = {
      {"amount not a number", cli::BuildPayment(to, "1,5", ""), Kind::kUsage, "geçersiz tutar"},
      {"nine decimals", cli::BuildPayment(to, "0.123456789", ""), Kind::kUsage, "ondalık"},
      {"negative fee", cli::BuildPayment(to, "1", "-1"), Kind::kUsage, "negatif"},
      {"zero payment", cli::BuildPayment(to, "0", ""), Kind::kRefused, "ERROR: Gecersiz islem tutari"},
      {"recipient checksum", cli::BuildPayment(badChecksum, "1", ""), Kind::kRefused, "not a valid address"},
      {"reserved sender as recipient", cli::BuildPayment("THE BLOCKCHAIN", "1", ""), Kind::kRefused,
       "not a valid address"},
      {"cell at resolution 8", cli::BuildLandClaim("8828308281fffff", ""), Kind::kRefused, "Gecersiz tapu"},
      {"cell one digit short", cli::BuildLandClaim("8928308280ffff", ""), Kind::kRefused, "Gecersiz tapu"},
      {"transfer of a bad cell", cli::BuildLandTransfer("zz", to, ""), Kind::kRefused, "Gecersiz tapu"},
      {"kind with upper case", cli::BuildItemMint("Sword", ""), Kind::kRefused, "Gecersiz item uretim"},
      {"kind of 33 bytes", cli::BuildItemMint(std::string(33, 'a'), ""), Kind::kRefused, "Gecersiz item uretim"},
      {"item id in upper case", cli::BuildItemTransfer(std::string(64, 'A'), to, ""), Kind::kRefused,
       "Gecersiz item devir"},
      {"zero play reward", cli::BuildPlayReward(to, "0", ""), Kind::kRefused, "Oyun odulu tutari"},
      {"play reward payload of 257 bytes", cli::BuildPlayReward(to, "1", std::string(257, 'x')), Kind::kRefused,
       "Payload cok buyuk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built.kind, c.kind) << c.name << ": " << c.built.message;
    // Only a fragment of the message is matched, so its wording may grow around that part, but the
    // fragments themselves must stay.
    EXPECT_NE(c.built.message.find(c.reason), std::string::npos) << c.name << ": " << c.built.message;
  }
  // The edge that passes: a payload of exactly 256 bytes.
  EXPECT_TRUE(cli::BuildPlayReward(to, "1", std::string(256, 'x')).ok());
}

// The signed body reaches the ledger's verification unchanged: the same
// signing payload bytes (escapes included), and a signature that verifies
// with the sender's key and with no other.
TEST(CliTxBuilderTest, SignedRequestVerifiesOverTheLedgersPayload) {
  const PrivateKey key = GeneratePrivateKey();
  const PrivateKey other = GeneratePrivateKey();
  const std::string sender = AddressFromPublicKey(key.pub);
  // The three drafts cover an empty payload, a JSON payload with quotes and free text holding <, &
  // and a quote. Those characters are the ones a JSON writer may escape, so they would show any
  // difference between the signed bytes and the bytes rebuilt by the node.
  const BuildResult specs[] = {cli::BuildPayment(SomeAddress(), "1", "0.1"), cli::BuildLandClaim(kCell, ""),
                               cli::BuildPlayReward(SomeAddress(), "2", "score<&>\"9\"")};
  for (const auto& b : specs) {
    ASSERT_TRUE(b.ok()) << b.message;
    auto req = cli::SignDraft(b.draft, key, sender);
    ASSERT_TRUE(req.has_value());
    ASSERT_TRUE(req->Validate());
    EXPECT_EQ(*req->SenderPublicKey, PublicKeyToString(key.pub));
    // The draft carries no timestamp, so the signing step has to supply one. The same value is
    // needed below to rebuild the signed bytes.
    EXPECT_GT(*req->Timestamp, 0);

    // Read back as the node reads a body.
    TransactionRequest read;
    // From here on the checks use the request that went through JSON, so a field lost or altered
    // on the way breaks the payload comparison or the signature.
    ASSERT_TRUE(read.UnmarshalJSON(req->MarshalJSON()).ok());
    auto tx = read.Record();
    // The expected bytes come from the draft and the sender, not from the parsed request. Only the
    // timestamp is taken from the signed request, because it is chosen at signing.
    EXPECT_EQ(tx->SigningPayload(), TransactionSigningPayload(sender, b.draft.recipient, b.draft.value, b.draft.fee,
                                                              *req->Timestamp, b.draft.type, b.draft.payload));
    const Signature sig = SignatureFromString(*read.Signature);
    // The digest is taken over the payload of the record that was read back, which ties the
    // signature to what the receiver reconstructs.
    const Hash32 digest = Sha256(tx->SigningPayload());
    EXPECT_TRUE(Verify(PublicKeyFromString(*read.SenderPublicKey), digest, sig));
    EXPECT_FALSE(Verify(other.pub, digest, sig));
  }
}

// -- the executable's behaviour -------------------------------------------------

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the command line inside the test process, with both outputs going to memory streams.
// Environment variables set by a test are therefore seen directly by the run.
CliRun RunCli(std::vector<std::string> args) {
  std::vector<const char*> argv{"varnak-cli"};
  for (const auto& a : args) argv.push_back(a.c_str());
  char* outBuf = nullptr;
  char* errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  FILE* out = open_memstream(&outBuf, &outLen);
  FILE* err = open_memstream(&errBuf, &errLen);
  CliRun r;
  r.code = cli::RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
  // Both streams must be closed before the buffers are read: open_memstream brings the pointer and
  // length up to date only on a flush or close.
  std::fclose(out);
  std::fclose(err);
  // Copying by length keeps any zero byte in the output, where a copy by C string would stop at
  // it.
  r.out.assign(outBuf, outLen);
  r.err.assign(errBuf, errLen);
  // The stream allocates these buffers, but closing it does not release them, so the caller must
  // free them.
  std::free(outBuf);
  std::free(errBuf);
  return r;
}

// Sets or clears one environment variable for a scope.
class EnvVar {
 public:
  // A null value clears the variable. The old value is copied into a string first, because the
  // pointer from getenv may become invalid once the environment changes.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts back the earlier value, or unsets the variable if there was none. Nested objects are
  // destroyed in reverse order, so an inner one restores what the outer one had set.
  ~EnvVar() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is held, so the name must outlive the object. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

class CliRunTest : public ::testing::Test {
 protected:
  // Options may stand anywhere on the command line, so tests simply append this one after the
  // words.
  std::string NodeUrl() const { return "--node=http://" + node_.Address(); }
  testing::LoopbackPeer node_;
  testing::MnemonicEnv mnemonic_{testing::kMnemonic24};
  EnvVar token_{"VARNAK_NODE_TOKEN", nullptr};
};

TEST_F(CliRunTest, StatusShowsTheNodesAnswer) {
  ASSERT_TRUE(node_.listening());
  const std::string body =
      R"({"height":4,"blocks":5,"last_block_timestamp":1700000000000000000,"difficulty":3,"pool_length":0,)"
      R"("peer_count":2,"p2p_enabled":true,"dns_seeds_enabled":false,"mining":false})";
  // The handler holds its own copy of the body and adds a newline, which the JSON comparison below
  // includes.
  node_.On("/status", [body](const HttpRequest&) { return testing::TextAnswer(200, body + "\n"); });
  CliRun human = RunCli({"status", NodeUrl()});
  EXPECT_EQ(human.code, cli::EXIT_OK) << human.err;
  // The readable form prints one "name: value" line per field in the order of the answer, while
  // --json must reproduce the served text exactly.
  EXPECT_NE(human.out.find("height: 4\nblocks: 5\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("mining: false"), std::string::npos) << human.out;
  CliRun json = RunCli({"status", "--json", NodeUrl()});
  EXPECT_EQ(json.code, cli::EXIT_OK);
  EXPECT_EQ(json.out, body + "\n");
}

// Texts in the node's answers come from anyone (a payload in the pool):
// shown to a person they never carry control characters to the terminal.
TEST_F(CliRunTest, NodeTextsReachTheTerminalEscaped) {
  ASSERT_TRUE(node_.listening());
  const std::string to = SomeAddress();
  const std::string pool =
      R"({"transactions":[{"sender_blockchain_address":"GAME ORACLE","recipient_blockchain_address":")" + to +
      R"(","value":100000000,"fee":0,"timestamp":1,"type":"play_reward",)"
      R"("payload":"\u001b[2J\u001b]0;owned\u0007\nfake line"}],"length":1})";
  node_.On("/transactions", [pool](const HttpRequest&) { return testing::TextAnswer(200, pool); });
  CliRun human = RunCli({"pool", NodeUrl()});
  ASSERT_EQ(human.code, cli::EXIT_OK) << human.err;
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find('\a'), std::string::npos) << human.out;
  // The value of 100000000 units is shown as 1 VARNAK. The payload begins with an opening quote,
  // so it stands apart from the fields around it.
  EXPECT_NE(human.out.find("GAME ORACLE -> " + to + "  1 VARNAK  fee 0  play_reward \""), std::string::npos)
      << human.out;
  // The decoded newline is printed as a backslash and an "n", so the payload cannot start a line
  // of its own that looks like client output.
  EXPECT_NE(human.out.find("\\nfake line"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("\n1 transaction(s) waiting"), std::string::npos) << human.out;
}

TEST_F(CliRunTest, ExitStatusesTellTheCausesApart) {
  ASSERT_TRUE(node_.listening());
  // This route refuses every transaction, so a send that passes the local checks still ends as
  // refused, now with the node's answer in the error text.
  node_.On("/transactions", [](const HttpRequest&) { return testing::TextAnswer(400, R"({"message":"fail"})"); });
  node_.On("/amount", [](const HttpRequest&) {
    // The balance is 500000000 units, or 5 coins. Sending 1 passes the local balance check and
    // reaches the node, while sending 6 is stopped before anything is posted.
    return testing::TextAnswer(200, R"({"amount_units":500000000,"amount":"5"})");
  });
  const std::string closed = "--node=http://" + testing::ClosedLoopbackAddress();
  const std::string to = SomeAddress();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // For the node's own refusal the expected text contains backslashes, because the answer's body
    // is shown quoted with its inner quotes escaped.
    std::string says;  // in the error output
  } cases[] = {
      {"node refuses", {"send", to, "1", NodeUrl()}, cli::EXIT_REFUSED, R"(\"message\":\"fail\")"},
      {"refused locally: balance", {"send", to, "6", NodeUrl()}, cli::EXIT_REFUSED, "holds 5 VARNAK"},
      {"refused locally: rule", {"send", to, "0", NodeUrl()}, cli::EXIT_REFUSED, "Gecersiz islem tutari"},
      {"node down", {"balance", to, closed}, cli::EXIT_UNREACHABLE, "cannot reach the node"},
      {"node down while sending", {"send", to, "1", closed}, cli::EXIT_UNREACHABLE, "cannot reach the node"},
      {"unknown command", {"frobnicate"}, cli::EXIT_USAGE, "unknown command"},
      {"missing operand", {"send", to}, cli::EXIT_USAGE, "wrong number of arguments"},
      {"bad amount", {"send", to, "1e3", NodeUrl()}, cli::EXIT_USAGE, "geçersiz tutar"},
      {"not an address", {"balance", "nobody", NodeUrl()}, cli::EXIT_USAGE, "is not an address"},
      {"https node", {"status", "--node=https://127.0.0.1:1"}, cli::EXIT_USAGE, "--node"},
      {"no oracle key", {"play-reward", to, "1", NodeUrl()}, cli::EXIT_USAGE, "--oracle-key-file"},
      {"fee on a play reward", {"sign", "play-reward", to, "1", "--fee", "1"}, cli::EXIT_USAGE, "no fee"},
  };
  for (const auto& c : cases) {
    // Rows without a node option must be settled before any connection is needed. They concern the
    // command line itself: an unknown command, a missing operand or a fee where none is allowed.
    CliRun r = RunCli(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
  // Only the refused send reached /transactions; local refusals sent nothing.
  EXPECT_EQ(node_.Requests("/transactions"), 1);
}

TEST_F(CliRunTest, MiningRoutesCarryTheTokenFromTheEnvironment) {
  ASSERT_TRUE(node_.listening());
  // The handler writes this while serving and the test reads it afterwards, so both sides take the
  // mutex.
  std::string seen;
  Mutex mu;
  node_.On("/mine/start", [&](const HttpRequest& r) {
    MutexLock lock(&mu);
    seen = r.headers.Get("X-Varnak-Node-Token");
    return testing::TextAnswer(seen == "s3cret" ? 200 : 403,
                               seen == "s3cret" ? R"({"message":"success"})" : R"({"message":"forbidden"})");
  });
  // The fixture has cleared the variable, so the handler does not see the expected token and
  // answers 403. The error must name the variable the user has to set.
  CliRun without = RunCli({"mine", "start", NodeUrl()});
  EXPECT_EQ(without.code, cli::EXIT_REFUSED);
  EXPECT_NE(without.err.find("VARNAK_NODE_TOKEN"), std::string::npos) << without.err;
  {
    // Set only inside this block, so the variable is cleared again when the block ends.
    EnvVar token("VARNAK_NODE_TOKEN", "s3cret");
    CliRun with = RunCli({"mine", "start", NodeUrl()});
    EXPECT_EQ(with.code, cli::EXIT_OK) << with.err;
    // The token travels in the request header and must not be repeated in the normal output.
    EXPECT_EQ(with.out.find("s3cret"), std::string::npos);
  }
  MutexLock lock(&mu);
  EXPECT_EQ(seen, "s3cret");
}

TEST_F(CliRunTest, KeysComeFromTheMnemonicOrAnOwnerOnlyFile) {
  auto hd = NewHDWalletFromMnemonic(testing::kMnemonic24);
  ASSERT_TRUE(hd.has_value());
  // With no options the address is the mnemonic wallet's own. With --account 1 and --index 2 it
  // must equal the address derived for (1, 0, 2).
  CliRun first = RunCli({"address"});
  EXPECT_EQ(first.code, cli::EXIT_OK) << first.err;
  EXPECT_EQ(first.out, hd->BlockchainAddress() + "\n");
  CliRun derived = RunCli({"address", "--account", "1", "--index", "2"});
  EXPECT_EQ(derived.out, hd->DerivePath(1, 0, 2)->address + "\n");

  testing::TempDir dir;
  const PrivateKey key = GeneratePrivateKey();
  const std::string path = dir.path() + "/key";
  // The newline after the key imitates a file saved by an editor or a shell command, and it must
  // not spoil the key.
  std::ofstream(path) << PrivateKeyToString(key) << "\n";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  CliRun fromFile = RunCli({"address", "--key-file", path});
  EXPECT_EQ(fromFile.code, cli::EXIT_OK) << fromFile.err;
  EXPECT_EQ(fromFile.out, AddressFromPublicKey(key.pub) + "\n");
  // An index selects a key derived from the mnemonic and has no meaning for a single key file. The
  // combination is a usage error, so the option is not silently ignored.
  EXPECT_EQ(RunCli({"address", "--key-file", path, "--index", "1"}).code, cli::EXIT_USAGE);

  // The content is unchanged and only read permission for group and others is added, so the
  // refusal must come from the mode. The message has to state the required 0600 without showing
  // the key.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  CliRun open = RunCli({"address", "--key-file", path});
  EXPECT_EQ(open.code, cli::EXIT_USAGE);
  EXPECT_NE(open.err.find("0600"), std::string::npos) << open.err;
  EXPECT_EQ(open.err.find(PrivateKeyToString(key)), std::string::npos);

  // Replaces the fixture's mnemonic with none, so no source of a key is left and the message must
  // name the variable to set.
  testing::MnemonicEnv none(std::nullopt);
  CliRun noKey = RunCli({"address"});
  EXPECT_EQ(noKey.code, cli::EXIT_USAGE);
  EXPECT_NE(noKey.err.find("VARNAK_WALLET_MNEMONIC"), std::string::npos);
  // Three words do not make a valid mnemonic. This has to fail as a usage error too, without
  // deriving some other wallet.
  testing::MnemonicEnv broken("abandon abandon abandon");
  EXPECT_EQ(RunCli({"address"}).code, cli::EXIT_USAGE);
}

TEST_F(CliRunTest, KeyGenerateWritesANewOwnerOnlyFileAndNeverOverwrites) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/oracle.key";
  CliRun made = RunCli({"key", "generate", path, "--json"});
  ASSERT_EQ(made.code, cli::EXIT_OK) << made.err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, which must be exactly read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Status error;
  // Reading the key back from the file gives an independent source for the public key and address
  // that the command printed.
  auto key = LoadOwnerOnlyKeyFile(path, "test", &error);
  ASSERT_TRUE(key.has_value()) << error.message();
  JsonValue printed;
  ASSERT_TRUE(ParseJson(made.out, &printed).ok()) << made.out;
  EXPECT_EQ(printed.Find("public_key")->text, PublicKeyToString(key->pub));
  EXPECT_EQ(printed.Find("blockchain_address")->text, AddressFromPublicKey(key->pub));
  EXPECT_EQ(made.out.find(PrivateKeyToString(*key)), std::string::npos);  // the secret stays in the file

  // The file signs as --key-file.
  CliRun address = RunCli({"address", "--key-file", path});
  EXPECT_EQ(address.out, AddressFromPublicKey(key->pub) + "\n");

  // The text is saved before the second run. Comparing it afterwards shows that the refused run
  // neither emptied nor replaced the existing key, which may be the only copy.
  const std::string before = testing::ReadFileText(path);
  CliRun again = RunCli({"key", "generate", path});
  EXPECT_EQ(again.code, cli::EXIT_USAGE);
  EXPECT_NE(again.err.find("cannot create"), std::string::npos) << again.err;
  EXPECT_EQ(testing::ReadFileText(path), before);
}

TEST_F(CliRunTest, EveryCommandHasItsHelp) {
  for (const char* cmd : {"status", "balance", "block", "pool", "peers", "lands", "items", "economy", "send", "claim",
                          "transfer-land", "mint", "transfer-item", "play-reward", "sign", "address", "key",
                          "wallet", "mine"}) {
    CliRun r = RunCli({cmd, "--help"});
    EXPECT_EQ(r.code, cli::EXIT_OK) << cmd;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the help text must open with the usage line of that command.
    EXPECT_EQ(r.out.rfind(std::string("usage: varnak-cli [options] ") + cmd, 0), 0u) << cmd << ": " << r.out;
  }
  CliRun general = RunCli({"--help"});
  EXPECT_EQ(general.code, cli::EXIT_OK);
  EXPECT_NE(general.out.find("exit status"), std::string::npos);
  // Running with no words at all is a usage error, although asking for help succeeds.
  EXPECT_EQ(RunCli({}).code, cli::EXIT_USAGE);
  // No node is contacted for help.
  EXPECT_TRUE(node_.Paths().empty());
}

// The command table is the one list of commands: help lists every entry with
// its usage and summary, in the table's order, and shows each one's own text;
// a wrong number of operands is refused with that text before the command
// runs, directly and under "sign" for the sending commands.
TEST_F(CliRunTest, HelpAndOperandCountsFollowTheCommandTable) {
  ASSERT_TRUE(node_.listening());
  const std::string general = RunCli({"help"}).out;
  ASSERT_FALSE(cli::Commands().empty());
  std::string listing;
  for (const cli::Command& cmd : cli::Commands()) {
    const std::string name(cmd.name);
    // The blank is added only when there is a usage text, so a command without operands has no
    // trailing space in the expected output.
    const std::string usage = name + (cmd.usage.empty() ? "" : " " + std::string(cmd.usage));
    const std::string entry = "  " + usage + "\n      " + std::string(cmd.summary) + "\n";
    listing += entry;
    // The newline in front ties the entry to the start of a line, so the end of some longer line
    // cannot pass for it.
    EXPECT_NE(general.find("\n" + entry), std::string::npos) << name << " is not in:\n" << general;
    const std::string own = "usage: varnak-cli [options] " + usage + "\n  " + std::string(cmd.summary) +
                            "\n(varnak-cli --help lists the options)\n";
    // Both ways of asking for one command's help must give the same text, on normal output, with
    // nothing on the error output.
    for (const auto& args : {std::vector<std::string>{"help", name}, std::vector<std::string>{name, "--help"}}) {
      CliRun r = RunCli(args);
      EXPECT_EQ(r.code, cli::EXIT_OK) << args[0] << " " << args[1];
      EXPECT_EQ(r.out, own) << args[0] << " " << args[1];
      EXPECT_EQ(r.err, "") << args[0] << " " << args[1];
    }

    // Tries one operand too many and, where a minimum exists, one too few: a command that takes
    // exactly two gets 3 and 1. Without the check for zero the unsigned subtraction would wrap to
    // a huge count.
    std::vector<size_t> wrongCounts{cmd.maxArgs + 1};
    if (cmd.minArgs > 0) wrongCounts.push_back(cmd.minArgs - 1);
    for (size_t n : wrongCounts) {
      // The operand "x" stands for no valid address, amount or cell. The expected message
      // therefore also shows that operands are counted before they are examined.
      std::vector<std::string> operands(n, "x");
      std::vector<std::string> direct{name};
      direct.insert(direct.end(), operands.begin(), operands.end());
      direct.push_back(NodeUrl());
      CliRun r = RunCli(direct);
      EXPECT_EQ(r.code, cli::EXIT_USAGE) << name << " with " << n << " operand(s)";
      EXPECT_EQ(r.out, "") << name << " with " << n << " operand(s)";
      EXPECT_EQ(r.err, "varnak-cli: " + name + ": wrong number of arguments\n" + own)
          << name << " with " << n << " operand(s)";
      // Commands that send nothing are refused under "sign" for a different reason, so the count
      // check applies there only to sending ones.
      if (!cmd.sends()) continue;
      std::vector<std::string> underSign{"sign"};
      underSign.insert(underSign.end(), direct.begin(), direct.end());
      r = RunCli(underSign);
      EXPECT_EQ(r.code, cli::EXIT_USAGE) << "sign " << name << " with " << n << " operand(s)";
      EXPECT_EQ(r.out, "") << "sign " << name << " with " << n << " operand(s)";
      // Under "sign" the error is just the command's own help after the program name, without the
      // "wrong number of arguments" line of the direct form.
      EXPECT_EQ(r.err, "varnak-cli: " + own) << "sign " << name << " with " << n << " operand(s)";
    }
  }
  // The entries joined in table order must fill the whole space between the two headings, so a
  // missing, extra or reordered command fails here even if each entry was found above.
  EXPECT_NE(general.find("\ncommands:\n" + listing + "\noptions:\n"), std::string::npos) << general;
  EXPECT_TRUE(node_.Paths().empty());
}

TEST_F(CliRunTest, AnUnknownCommandIsRefusedWithTheGeneralHelp) {
  ASSERT_TRUE(node_.listening());
  const std::string general = RunCli({"--help"}).out;
  ASSERT_NE(general.find("\ncommands:\n"), std::string::npos) << general;
  // "Status" is in the list because command names are matched with their case. The last-but-one
  // row shows that --help does not rescue an unknown name.
  const std::vector<std::vector<std::string>> unknown = {
      {"frobnicate"}, {"frobnicate", "a", "b"}, {"help", "frobnicate"}, {"frobnicate", "--help"}, {"Status"},
  };
  for (const auto& words : unknown) {
    std::vector<std::string> args = words;
    args.push_back(NodeUrl());
    CliRun r = RunCli(args);
    // After "help" the unknown name is the second word, otherwise it is the first. The error must
    // quote that name and not "help".
    const std::string& word = words[0] == "help" ? words[1] : words[0];
    EXPECT_EQ(r.code, cli::EXIT_USAGE) << word;
    EXPECT_EQ(r.out, "") << word;
    // The same general help that --help prints to normal output appears here on the error output,
    // after the line naming the unknown word.
    EXPECT_EQ(r.err, "varnak-cli: unknown command \"" + word + "\"\n\n" + general) << word;
  }
  // Under "sign", a command that is unknown or sends nothing.
  for (const char* inner : {"frobnicate", "status"}) {
    // Both names get the same single-line answer without the general help, although "status" is a
    // valid command on its own.
    CliRun r = RunCli({"sign", inner, "x", NodeUrl()});
    EXPECT_EQ(r.code, cli::EXIT_USAGE) << inner;
    EXPECT_EQ(r.out, "") << inner;
    EXPECT_EQ(r.err, "varnak-cli: sign: \"" + std::string(inner) + "\" is not a sending command\n") << inner;
  }
  // Each run above was given a working node address, so an empty list shows that the refusals came
  // before any request.
  EXPECT_TRUE(node_.Paths().empty());
}

}  // namespace
}  // namespace varnak
