// The one-shot wallet tool, run in-process and as the built binary: its one
// output line, its error lines and its exit statuses.
#include "wallet/wallet_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "wallet/hd_wallet.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::kMnemonic12;
using testing::kMnemonic24;
using testing::MnemonicEnv;
using testing::ReadFileText;
using testing::TempDir;

// Drives the wallet tool by two routes, a direct call that writes to temporary streams and a
// forked child running the built binary, and reduces both to the same status, output and error
// text. One table of inspect cases serves both routes, so they must agree to the byte. In-process
// runs read the test process's own environment, set for a scope by MnemonicEnv, while the child
// changes its environment after the fork. Generated output has no fixed expected text, so it is
// checked by deriving the address again from the printed mnemonic.
struct Outcome {
  // Stays -1 when the fork fails or the child is ended by a signal, so it cannot match a real exit
  // status, which lies between 0 and 255.
  int status = -1;
  std::string out;
  std::string err;
};

// Takes over the stream: it is closed here and must not be used afterwards. The rewind is needed
// because the writer leaves the position at the end, where a read would return nothing.
std::string Drain(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

Outcome RunInProcess(const std::string& mode) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.status = RunWalletTool(mode, out, err);
  o.out = Drain(out);
  o.err = Drain(err);
  return o;
}

// Runs the built binary with the given arguments, VARNAK_WALLET_MNEMONIC set
// to env (or removed), in a fresh working directory.
Outcome RunBinary(const std::vector<std::string>& args, const std::optional<std::string>& env) {
  TempDir dir;
  const std::string outPath = dir.path() + "/out", errPath = dir.path() + "/err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 127 marks a failed setup or exec, apart from the 0, 2 and 3 the tests expect. _exit ends the
    // child without running the test process's exit handlers or flushing its copied stdio buffers.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.path().c_str()) != 0) _exit(127);
    if (env) ::setenv("VARNAK_WALLET_MNEMONIC", env->c_str(), 1);
    else ::unsetenv("VARNAK_WALLET_MNEMONIC");
    // execv wants a null-terminated array of mutable pointers. They point into args, which
    // outlives the call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VARNAK_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VARNAK_BINARY, argv.data());
    _exit(127);
  }
  Outcome o;
  int status = 0;
  // Waiting for the child also ensures that both capture files are complete before they are read
  // below.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
  o.out = ReadFileText(outPath);
  o.err = ReadFileText(errPath);
  // The tool never touches a data directory: only the two capture files exist.
  EXPECT_EQ(dir.Entries().size(), 2u);
  return o;
}

// Expected addresses come from the wallet library, so the tests check that the tool agrees with it
// rather than with fixed addresses.
std::string AddressOf(const std::string& mnemonic) {
  return NewHDWalletFromMnemonic(mnemonic, "")->BlockchainAddress();
}

// The generate line: {"mnemonic":"...","blockchain_address":"..."} whose
// mnemonic is valid and gives the printed address.
void ExpectGenerateLine(const std::string& line) {
  // Guards line.back(), which is undefined on an empty string. A failed ASSERT leaves only this
  // helper, not the calling test, so a caller that needs the parsed members has to check them
  // itself.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The search starts at the second key because the mnemonic before it rightly contains spaces.
  EXPECT_EQ(line.find(' ', line.find("\"blockchain_address\"")), std::string::npos);
  JsonValue v;
  ASSERT_TRUE(ParseJson(line, &v).ok());
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].first, "mnemonic");
  EXPECT_EQ(v.members[1].first, "blockchain_address");
  const std::string& mnemonic = v.members[0].second.text;
  EXPECT_TRUE(ValidateMnemonic(mnemonic));
  EXPECT_EQ(NormalizeMnemonic(mnemonic), mnemonic);
  // 23 separators mean 24 words.
  EXPECT_EQ(std::count(mnemonic.begin(), mnemonic.end(), ' '), 23);
  EXPECT_EQ(v.members[1].second.text, AddressOf(mnemonic));
}

struct InspectCase {
  const char* name;
  std::optional<std::string> env;
  int status;
  std::string out;  // the whole standard output
  std::string err;  // the whole standard error
};

// Status 0 goes with an address line and no error, 2 with a missing or blank variable, 3 with a
// mnemonic that fails validation. An unset variable (nullopt) and an empty one are separate cases
// with the same result. The last case cuts the twelve-word phrase at its final space and appends
// another word, so the count stays right and only the checksum fails.
std::vector<InspectCase> InspectCases() {
  const std::string line24 = "{\"blockchain_address\":\"" + AddressOf(kMnemonic24) + "\"}\n";
  const std::string empty = "HATA: VARNAK_WALLET_MNEMONIC env değişkeni boş\n";
  const std::string invalid = "HATA: geçersiz mnemonic (BIP-39 sözlük/checksum doğrulaması başarısız)\n";
  return {
      {"valid", kMnemonic24, 0, line24, ""},
      {"capitals_and_blanks", " " + testing::Upper(testing::Rejoin(kMnemonic24, "  ")) + "\t", 0, line24, ""},
      {"twelve_words", kMnemonic12, 0, "{\"blockchain_address\":\"" + AddressOf(kMnemonic12) + "\"}\n", ""},
      {"unset", std::nullopt, 2, "", empty},
      {"empty", std::string(""), 2, "", empty},
      {"blanks_only", std::string("  \t \n"), 2, "", empty},
      {"thirteen_words", kMnemonic12 + " legal", 3, "", invalid},
      {"broken_checksum", kMnemonic12.substr(0, kMnemonic12.rfind(' ')) + " year", 3, "", invalid},
  };
}

TEST(WalletToolInProcess, Generate) {
  const Outcome a = RunInProcess("generate");
  const Outcome b = RunInProcess("generate");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.err, "");
  ExpectGenerateLine(a.out);
  // Two runs must print different wallets, which a fixed or repeated seed would break.
  EXPECT_NE(a.out, b.out);
}

TEST(WalletToolInProcess, Inspect) {
  for (const auto& c : InspectCases()) {
    SCOPED_TRACE(c.name);
    MnemonicEnv env(c.env);
    const Outcome o = RunInProcess("inspect");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(WalletToolInProcess, UnknownModeIsQuotedWithStatusTwo) {
  // With a valid mnemonic in place, the mode is the only possible cause of the error.
  MnemonicEnv env(kMnemonic24);
  const std::pair<std::string, std::string> cases[] = {
      {"Generate", "\"Generate\""},
      {"INSPECT", "\"INSPECT\""},
      {"gen\"erate\\", "\"gen\\\"erate\\\\\""},
      {"tab\there", "\"tab\\there\""},
      {"inspect ", "\"inspect \""},
  };
  for (const auto& [mode, quoted] : cases) {
    SCOPED_TRACE(mode);
    const Outcome o = RunInProcess(mode);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "HATA: bilinmeyen wallet-tool modu: " + quoted + " (generate | inspect)\n");
  }
}

TEST(WalletToolInProcess, NothingSecretReachesTheLog) {
  MnemonicEnv env(kMnemonic24);
  ScopedLogCapture log;
  EXPECT_EQ(RunInProcess("inspect").status, 0);
  EXPECT_EQ(RunInProcess("generate").status, 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(WalletToolBinary, GenerateInspectAndUnknownMode) {
  // Generating needs no mnemonic in the environment. The runs in this test also cover three flag
  // spellings: a separate value, a value after '=', and a double dash.
  const Outcome gen = RunBinary({"-wallet-tool", "generate"}, std::nullopt);
  EXPECT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(gen.err, "");
  ExpectGenerateLine(gen.out);

  // The generated mnemonic, put into the environment, inspects to the same
  // address.
  JsonValue v;
  ASSERT_TRUE(ParseJson(gen.out, &v).ok());
  ASSERT_EQ(v.members.size(), 2u);
  const Outcome back = RunBinary({"-wallet-tool=inspect"}, v.members[0].second.text);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, "{\"blockchain_address\":\"" + v.members[1].second.text + "\"}\n");

  for (const auto& c : InspectCases()) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunBinary({"-wallet-tool", "inspect"}, c.env);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }

  const Outcome bad = RunBinary({"--wallet-tool", "Generate"}, kMnemonic24);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "HATA: bilinmeyen wallet-tool modu: \"Generate\" (generate | inspect)\n");
}

}  // namespace
}  // namespace varnak
