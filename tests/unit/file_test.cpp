// The file layer: atomic writes (replace, refuse, mode, what a failure leaves
// behind and at which step) and whole reads (missing files, limits, checks).
#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// Only the permission bits survive the mask, so a regular file's 0100600 compares equal to 0600.
// If stat fails, the expectation is recorded with the path and the zeroed struct makes the result
// 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Works on its own copy, so expected and actual listings can be compared without relying on
// directory order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WriteFileAtomic, ReplacesOrRefusesAndSetsTheMode) {
  TempDir dir;
  const std::string path = dir.path() + "/f.json";
  AtomicWriteOptions refuse;
  // The target does not exist yet, so the first write passes even with this set; the same options
  // then refuse the second.
  refuse.noReplace = true;
  ASSERT_TRUE(WriteFileAtomic(path, "one", refuse).ok());
  EXPECT_EQ(ReadFileText(path), "one");
  EXPECT_EQ(ModeOf(path), 0600u);

  WriteStep step = WriteStep::kNone;
  const Status refused = WriteFileAtomic(path, "two", refuse, &step);
  EXPECT_FALSE(refused.ok());
  // The refusal is reported at the replace step, not at the creation of the temporary file.
  EXPECT_EQ(step, WriteStep::kReplace);
  EXPECT_NE(refused.message().find("File exists"), std::string::npos) << refused.message();
  EXPECT_EQ(ReadFileText(path), "one");

  AtomicWriteOptions replace;
  // Differs from the 0600 left by the first write, so the later check shows that the mode comes
  // from these options and not from the replaced file.
  replace.mode = 0640;
  ASSERT_TRUE(WriteFileAtomic(path, "three", replace, &step).ok());
  // The variable still held kReplace from the refusal, so this shows that a success resets it.
  EXPECT_EQ(step, WriteStep::kNone);
  EXPECT_EQ(ReadFileText(path), "three");
  EXPECT_EQ(ModeOf(path), 0640u);
  // No temporary file is left after a success or a refusal.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f.json"});
}

TEST(WriteFileAtomic, NamedTemporaryFileIsTruncatedAndRenamed) {
  TempDir dir;
  const std::string path = dir.path() + "/chain.json";
  AtomicWriteOptions options;
  options.tempPath = path + ".tmp";
  // A longer leftover from an earlier failure must not leak into the new file.
  WriteFileText(options.tempPath, "left over from an earlier save that failed");
  ::chmod(options.tempPath.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "{}", options).ok());
  EXPECT_EQ(ReadFileText(path), "{}");
  // The leftover was 0644, and a mode passed to open applies only to a file it creates, so 0600
  // here shows the mode is set on an existing temporary file too.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"chain.json"});
}

// A failure reports its step; the target stays as it was, a unique temporary
// file is removed, a named one stays where it is.
TEST(WriteFileAtomic, FailuresReportTheirStepAndKeepTheTarget) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain";
  WriteFileText(plain, "a regular file");
  const std::string busy = dir.path() + "/busy";  // a directory where the file should go
  ASSERT_TRUE(std::filesystem::create_directory(busy));
  ASSERT_TRUE(std::filesystem::create_directory(busy + "/inside"));

  struct Case {
    const char* name;
    std::string path;
    // Empty asks for a unique temporary file.
    std::string tempPath;
    WriteStep step;
    std::string reason;
    std::vector<std::string> entries;  // the directory afterwards
  };
  // The first three rows fail before a temporary file exists. The last two reach the rename, which
  // fails because the target is a directory; only the named temporary file then appears among the
  // entries.
  const std::vector<Case> cases = {
      {"directory is a regular file", plain + "/f", "", WriteStep::kTemp, "Not a directory", {"busy", "plain"}},
      {"named temp under a regular file", plain + "/f", plain + "/f.tmp", WriteStep::kTemp, "open " + plain + "/f.tmp",
       {"busy", "plain"}},
      {"missing directory", dir.path() + "/no/such/f", "", WriteStep::kTemp, "No such file", {"busy", "plain"}},
      {"unique temp removed after a failed rename", busy, "", WriteStep::kReplace, "rename ", {"busy", "plain"}},
      {"named temp kept after a failed rename", busy, busy + ".tmp", WriteStep::kReplace,
       "rename " + busy + ".tmp " + busy, {"busy", "busy.tmp", "plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicWriteOptions options;
    options.tempPath = c.tempPath;
    WriteStep step = WriteStep::kNone;
    const Status st = WriteFileAtomic(c.path, "content", options, &step);
    ASSERT_FALSE(st.ok());
    // The std::string makes this compare text, not pointers. Only ENOENT maps to kNotFound; a path
    // through a regular file is an I/O error.
    EXPECT_EQ(st.code(), c.name == std::string("missing directory") ? StatusCode::kNotFound : StatusCode::kIOError);
    EXPECT_EQ(step, c.step);
    EXPECT_NE(st.message().find(c.reason), std::string::npos) << st.message();
    EXPECT_EQ(Sorted(dir.Entries()), c.entries);
    EXPECT_EQ(ReadFileText(plain), "a regular file");
    EXPECT_TRUE(std::filesystem::is_directory(busy + "/inside"));
    // The cases share one directory, so the file kept by the last row is cleared; removing a name
    // that does not exist is no error.
    std::filesystem::remove(busy + ".tmp");
  }
}

TEST(ReadFile, ReadsWholeFilesAndTellsMissingFromUnusable) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  std::string big(200000, 'x');
  // A distinct last byte exposes a lost tail, which a run of equal bytes would show only by its
  // length.
  big.back() = 'y';
  WriteFileText(path, big);
  std::string out = "stale";
  int err = -1;
  ASSERT_TRUE(ReadFile(path, &out, {}, &err).ok());
  EXPECT_EQ(out, big);
  EXPECT_EQ(err, 0);

  // The output still holds 200000 bytes here, so reading an empty file must clear it.
  WriteFileText(path, "");
  ASSERT_TRUE(ReadFile(path, &out).ok());
  EXPECT_EQ(out, "");

  Status st = ReadFile(dir.path() + "/missing", &out, {}, &err);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(err, ENOENT);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(st.message().rfind("open " + dir.path() + "/missing: ", 0), 0u) << st.message();
  EXPECT_EQ(st.code(), StatusCode::kNotFound);
  EXPECT_TRUE(st.IsNotFound());

  st = ReadFile(dir.path(), &out, {}, &err);  // a directory opens but cannot be read
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(err, EISDIR);
  EXPECT_EQ(st.code(), StatusCode::kIOError) << "unusable is not missing";
}

TEST(ReadFile, LimitsLinksAndChecks) {
  TempDir dir;
  const std::string path = dir.path() + "/key";
  WriteFileText(path, "0123456789");
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);

  ReadOptions limited;
  // The limit truncates and does not fail: ten bytes read with a limit of 4 give "0123" and an ok
  // status.
  limited.maxBytes = 4;
  std::string out;
  ASSERT_TRUE(ReadFile(path, &out, limited).ok());
  EXPECT_EQ(out, "0123");

  ReadOptions noFollow;
  noFollow.noFollow = true;
  int err = 0;
  EXPECT_FALSE(ReadFile(link, &out, noFollow, &err).ok());
  // ELOOP is what open reports when told not to follow a path whose last component is a symbolic
  // link.
  EXPECT_EQ(err, ELOOP);
  ASSERT_TRUE(ReadFile(link, &out).ok());  // followed by default
  EXPECT_EQ(out, "0123456789");

  // The check sees the open file and its refusal comes back as it is, with
  // nothing read.
  ReadOptions checked;
  // No file has size -1, so the later 10 proves that the check ran and was given the key file's
  // own status.
  off_t seenSize = -1;
  checked.check = [&seenSize](int, const struct stat& st) {
    seenSize = st.st_size;
    return Status::Error("too open");
  };
  out = "before";
  const Status st = ReadFile(path, &out, checked, &err);
  EXPECT_EQ(st.message(), "too open");
  // It last held ELOOP from the refused link, so 0 shows that a refusal by the check is reported
  // as no system error.
  EXPECT_EQ(err, 0);
  EXPECT_EQ(seenSize, 10);
  EXPECT_EQ(out, "before");
}

}  // namespace
}  // namespace varnak
