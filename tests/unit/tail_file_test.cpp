// Appending at a file's end by replacing its closing bytes: the file is the
// one before or the one after an append, whatever point a crash stops it at.
#include "core/tail_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

constexpr std::string_view kBefore = R"({"list":[1,2],"end":true})";
constexpr std::string_view kAfter = R"({"list":[1,2,3],"end":false})";
// Where the list's closing bracket starts in kBefore, and what follows it.
constexpr uint64_t kOffset = 12;
constexpr std::string_view kOldTail = R"(],"end":true})";
constexpr std::string_view kNewTail = R"(,3],"end":false})";

struct Files {
  TempDir dir;
  std::string path = dir.path() + "/chain.json";
  std::string journal = dir.path() + "/chain.json.append";
  Files() { WriteFileText(path, std::string(kBefore)); }
};

TEST(TailFile, AppendReplacesTheClosingBytes) {
  Files f;
  ASSERT_EQ(std::string(kBefore.substr(kOffset)), kOldTail);
  Status st = ReplaceFileTail(f.path, f.journal, kOffset, kOldTail, kNewTail);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadFileText(f.path), kAfter);
  // A later append builds on the first.
  st = ReplaceFileTail(f.path, f.journal, kOffset + 2, R"(],"end":false})", R"(,4],"end":0})");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadFileText(f.path), R"({"list":[1,2,3,4],"end":0})");
  // A completed append is left as it is at start-up.
  bool undone = true;
  ASSERT_TRUE(RecoverFileTail(f.path, f.journal, &undone).ok());
  EXPECT_FALSE(undone);
  EXPECT_EQ(ReadFileText(f.path), R"({"list":[1,2,3,4],"end":0})");
  // The journal of a completed append is emptied: a file edited in place
  // later (same file, another length) is never measured against it.
  ASSERT_EQ(::truncate(f.path.c_str(), 0), 0);
  WriteFileText(f.path, R"({"list":[1],"end":0})");
  ASSERT_TRUE(RecoverFileTail(f.path, f.journal, &undone).ok());
  EXPECT_FALSE(undone);
  EXPECT_EQ(ReadFileText(f.path), R"({"list":[1],"end":0})");
}

TEST(TailFile, AppendRefusesAFileOfAnotherLength) {
  Files f;
  // The caller's idea of the end is off by one: nothing is written.
  Status st = ReplaceFileTail(f.path, f.journal, kOffset + 1, kOldTail, kNewTail);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ReadFileText(f.path), kBefore);
  EXPECT_FALSE(ReplaceFileTail(f.dir.path() + "/missing", f.journal, 0, "", "x").ok());
}

// The states a crash can leave the file in once the journal is on disk: each
// is turned back into the file before the append, or kept when complete.
TEST(TailFile, RecoveryUndoesATornAppend) {
  struct Case {
    const char* name;
    std::string fileAfterCrash;
    std::string_view expected;
    bool undone;
  };
  const std::string head(kBefore.substr(0, kOffset));
  const Case cases[] = {
      {"nothing written yet", std::string(kBefore), kBefore, false},
      {"part of the new tail", head + std::string(kNewTail.substr(0, 5)), kBefore, true},
      {"full length, torn middle", head + std::string(",3]\0\0\0\0\0\0\0false}", kNewTail.size()), kBefore, true},
      {"cut before the old tail", head, kBefore, true},
      {"complete", std::string(kAfter), kAfter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    // The crash came after the journal was synced.
    ASSERT_TRUE(RecordFileTail(f.path, f.journal, kOffset, kOldTail, kNewTail).ok());
    EXPECT_EQ(ReadFileText(f.path), kBefore);
    // Overwritten in place, so the file keeps the identity the journal names.
    ASSERT_EQ(::truncate(f.path.c_str(), 0), 0);
    WriteFileText(f.path, c.fileAfterCrash);
    bool undone = false;
    Status st = RecoverFileTail(f.path, f.journal, &undone);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(undone, c.undone);
    EXPECT_EQ(ReadFileText(f.path), c.expected);
    // Recovery again finds nothing more to do and changes nothing.
    ASSERT_TRUE(RecoverFileTail(f.path, f.journal, &undone).ok());
    EXPECT_EQ(ReadFileText(f.path), c.expected);
  }
}

// A journal that does not describe the file on disk must never cut it.
TEST(TailFile, RecoveryIgnoresJournalsThatDoNotApply) {
  struct Case {
    const char* name;
    void (*spoil)(Files&);
  };
  const Case cases[] = {
      {"torn journal",
       [](Files& f) {
         std::string j = ReadFileText(f.journal);
         j[j.size() / 2] ^= 0x20;
         WriteFileText(f.journal, j);
       }},
      {"journal cut short",
       [](Files& f) { ASSERT_EQ(::truncate(f.journal.c_str(), 20), 0); }},
      {"journal discarded", [](Files& f) { ASSERT_TRUE(DiscardTailJournal(f.journal).ok()); }},
      {"journal removed", [](Files& f) { std::filesystem::remove(f.journal); }},
      {"file replaced whole",
       [](Files& f) {
         WriteFileText(f.path + ".new", "{\"list\":[9]}");
         std::filesystem::rename(f.path + ".new", f.path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    ASSERT_TRUE(RecordFileTail(f.path, f.journal, kOffset, kOldTail, kNewTail).ok());
    // The append tore after the journal was written, then the journal was spoilt.
    ASSERT_EQ(::truncate(f.path.c_str(), static_cast<off_t>(kOffset + 3)), 0);
    c.spoil(f);
    const std::string onDisk = ReadFileText(f.path);
    bool undone = true;
    Status st = RecoverFileTail(f.path, f.journal, &undone);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_FALSE(undone);
    EXPECT_EQ(ReadFileText(f.path), onDisk);
  }
}

TEST(TailFile, DiscardingAMissingJournalIsFine) {
  TempDir dir;
  EXPECT_TRUE(DiscardTailJournal(dir.path() + "/none").ok());
  bool undone = true;
  EXPECT_TRUE(RecoverFileTail(dir.path() + "/none.json", dir.path() + "/none", &undone).ok());
  EXPECT_FALSE(undone);
}

}  // namespace
}  // namespace varnak
