// The node's files and its children: the data directory is created owner-only,
// an existing one keeps its mode, one that cannot take files is refused; a
// child process never sees the node's secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "node/data_dir.h"
#include "node/standalone_server.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::TempDir;
using testing::WriteFileText;

// Keeps the set-uid, set-gid and sticky bits beside the nine permission bits, so a mode like 01777
// compares whole; the file type bits are masked off.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrepareDataDir, CreatesEveryMissingLevelOwnerOnly) {
  TempDir base;
  const std::string dir = base.path() + "/a/b/c";
  // The umask is process-wide, so it is put back right after the call, before an assertion can
  // leave the test early. Under 0022 a plain mkdir with 0777 would give 0755, which the 0700
  // checks would catch.
  const mode_t oldMask = ::umask(0022);
  ScopedLogCapture log;
  const Status st = PrepareDataDir(dir);
  ::umask(oldMask);
  ASSERT_TRUE(st.ok()) << st.message();
  for (const char* level : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(ModeOf(base.path() + level), 0700u) << level;
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // the write check leaves nothing behind
  EXPECT_TRUE(log.Lines().empty());
}

TEST(PrepareDataDir, ExistingDirectoryKeepsItsMode) {
  struct Case {
    unsigned mode;
    bool warned;
  };
  // The warning hangs on any permission bit for group or others: 0750 warns although others have
  // none, and 0700 is the one quiet mode.
  const Case cases[] = {{0700, false}, {0755, true}, {0750, true}, {01777, true}, {0770, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir base;
    const std::string dir = base.path() + "/data";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0770 under 0022 becomes 0750); chmod sets the exact bits
    // of the case.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    WriteFileText(dir + "/blockchain_5001.json", "keep");
    ScopedLogCapture log;
    const Status st = PrepareDataDir(dir);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(ModeOf(dir), c.mode);
    EXPECT_EQ(log.Contains("UYARI: veri dizinine sahibinden başkası erişebiliyor: " + dir), c.warned);
    EXPECT_EQ(testing::ReadFileText(dir + "/blockchain_5001.json"), "keep");
    // The one entry is the file placed above, so whatever the write check made is gone again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
}

TEST(PrepareDataDir, DirectoryThatCannotTakeFilesIsRefused) {
  TempDir base;
  WriteFileText(base.path() + "/file", "x");
  // Modes do not stop root, so the cases are ones that hold for every user:
  // a path below a regular file, and a directory of the process file system.
  struct Case {
    const char* name;
    std::string dir;
    bool createWarning;
  };
  // The first two fail while the directory is being created, which logs the warning. /proc/1
  // already exists, so its refusal comes without that line.
  const Case cases[] = {{"below_a_file", base.path() + "/file/data", true},
                        {"the_file_itself", base.path() + "/file", true},
                        {"proc", "/proc/1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    const Status st = PrepareDataDir(c.dir);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.dir), std::string::npos) << st.message();
    EXPECT_EQ(log.Contains("UYARI: veri dizini oluşturulamadı: "), c.createWarning);
  }
  EXPECT_EQ(testing::ReadFileText(base.path() + "/file"), "x");
}

TEST(EnvironmentWithoutSecrets, DropsExactlyTheSecretVariables) {
  // A variable is dropped when its whole name up to the '=' matches, and every copy of it goes. A
  // longer name, a prefixed name and an entry without '=' stay, so six of the ten entries are
  // left, in their old order.
  const char* env[] = {"PATH=/usr/bin",
                       "VARNAK_WALLET_MNEMONIC=abandon abandon",
                       "VARNAK_NODE_TOKEN=n0de",
                       "VARNAK_WALLET_TOKEN=w4llet",
                       "VARNAK_WALLET_TOKEN=second copy",
                       "VARNAK_WALLET_TOKENS=not a secret name",
                       "VARNAK_NODE_TOKEN",
                       "XVARNAK_NODE_TOKEN=x",
                       "VARNAK_GAME_FORK_HEIGHT=10",
                       "HOME=/root",
                       nullptr};
  const std::vector<std::string> expected = {"PATH=/usr/bin",       "VARNAK_WALLET_TOKENS=not a secret name",
                                             "VARNAK_NODE_TOKEN",   "XVARNAK_NODE_TOKEN=x",
                                             "VARNAK_GAME_FORK_HEIGHT=10", "HOME=/root"};
  EXPECT_EQ(EnvironmentWithoutSecrets(env), expected);
  // An array holding just the terminator and a null array both give an empty list.
  const char* empty[] = {nullptr};
  EXPECT_TRUE(EnvironmentWithoutSecrets(empty).empty());
  EXPECT_TRUE(EnvironmentWithoutSecrets(nullptr).empty());
}

}  // namespace
}  // namespace varnak
