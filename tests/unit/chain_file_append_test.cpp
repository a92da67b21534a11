// The chain file grows in place when the chain only grows: the bytes on disk
// are always exactly the whole file this node would write, the file keeps its
// identity across appends, and any other change writes the file whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ledger/chain_file.h"
#include "support/chain_builder.h"
#include "wallet_fixture.h"

namespace varnak {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// A chain of n linked blocks, each after the genesis block with one reward;
// `salt` tells chains apart (from the genesis block on). The file does not
// care about proofs, so none is searched.
ChainList Blocks(size_t n, int64_t salt = 0) {
  testing::ChainOptions o;
  o.blocks = static_cast<int64_t>(n);
  o.rewardAddresses = {"miner"};
  o.firstTimestamp = salt;
  o.maxSearchedDifficulty = 0;
  ChainList chain = testing::BuildChain(o);
  EXPECT_EQ(chain.size(), n);
  return chain;
}

// The file as the node writes it whole.
std::string WholeText(const ChainList& chain, const std::optional<Checkpoint>& cp) {
  JsonWriter w;
  w.BeginObject().Key("version").Int(2).Key("chain").BeginArray();
  for (const auto& b : chain) b->WriteJSON(w);
  w.EndArray();
  if (cp) {
    w.Key("checkpoint");
    cp->WriteJSON(w);
  }
  w.EndObject();
  return w.Take();
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

Checkpoint At(const ChainList& chain, int64_t height) {
  return Checkpoint{height, chain[static_cast<size_t>(height)]->HashStr(), std::string(128, 'a')};
}

TEST(ChainFileAppend, EachSaveLeavesTheWholeFileBytes) {
  TempDir dir;
  const std::string path = dir.path() + "/blockchain_5000.json";
  const ChainList full = Blocks(12);
  auto prefix = [&](size_t n) { return ChainList(full.begin(), full.begin() + static_cast<long>(n)); };
  struct Step {
    const char* name;
    size_t blocks;
    std::optional<Checkpoint> cp;
    bool inPlace;
  };
  const Step steps[] = {
      {"first save writes the file", 1, std::nullopt, false},
      {"one block appended", 2, std::nullopt, true},
      {"several blocks appended", 5, std::nullopt, true},
      {"a checkpoint comes with a block", 6, At(full, 5), true},
      {"a block after the checkpoint", 7, At(full, 5), true},
      {"a newer checkpoint alone", 7, At(full, 6), true},
      {"the checkpoint goes", 12, std::nullopt, true},
  };
  ChainFile file(path);
  ino_t inode = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    WriteStep failedAt = WriteStep::kTemp;
    Status st = file.Save(prefix(s.blocks), s.cp, &failedAt);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(failedAt, WriteStep::kNone);
    EXPECT_EQ(ReadFileText(path), WholeText(prefix(s.blocks), s.cp));
    EXPECT_EQ(file.BlocksOnDisk(), s.blocks);
    if (s.inPlace) {
      EXPECT_EQ(InodeOf(path), inode);
    }
    inode = InodeOf(path);
  }
}

// A sync brings blocks by the megabyte: they are appended a few megabytes at a
// time, each step ending the file with the closing it had and the last with
// the new one, and the end result is the same bytes, in place, with every
// block's offset known.
TEST(ChainFileAppend, AnAppendOfManyMegabytesLeavesTheWholeFileInPlace) {
  TempDir dir;
  const std::string path = dir.path() + "/blockchain_5000.json";
  const ChainList full = Blocks(30000);
  const ChainList first(full.begin(), full.begin() + 3);
  const Checkpoint oldCp = At(full, 2);
  const Checkpoint newCp = At(full, 29990);
  ChainFile file(path);
  WriteStep failedAt;
  ASSERT_TRUE(file.Save(first, oldCp, &failedAt).ok());
  const ino_t inode = InodeOf(path);
  ASSERT_TRUE(file.Save(full, newCp, &failedAt).ok());
  const std::string text = ReadFileText(path);
  // Large enough that one step cannot hold it.
  ASSERT_GT(text.size(), size_t{8} << 20);
  EXPECT_EQ(text, WholeText(full, newCp));
  EXPECT_EQ(InodeOf(path), inode);
  EXPECT_EQ(file.BlocksOnDisk(), full.size());
  // The ranges readers get are the blocks' own bytes, far past the first step.
  for (size_t from : {size_t{0}, size_t{3}, size_t{15000}, full.size() - 1}) {
    SCOPED_TRACE(from);
    size_t count = 0;
    const std::optional<ChainFileView> view = file.RangeView(full, from, 1024, &count);
    ASSERT_TRUE(view.has_value());
    ASSERT_GE(count, 1u);
    std::string expected;
    for (size_t i = from; i < from + count; ++i) expected += (i == from ? "" : ",") + full[i]->MarshalJSON();
    EXPECT_EQ(text.substr(view->begin, view->end - view->begin), expected);
  }
}

TEST(ChainFileAppend, AChainThatDoesNotExtendTheFileIsWrittenWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/chain.json";
  ChainFile file(path);
  WriteStep failedAt;
  const ChainList ours = Blocks(6);
  ASSERT_TRUE(file.Save(ours, std::nullopt, &failedAt).ok());
  const ino_t before = InodeOf(path);

  // Another chain from the same genesis on: its third block differs.
  ChainList theirs(ours.begin(), ours.begin() + 2);
  const ChainList other = Blocks(8, 1000);
  for (size_t i = 2; i < other.size(); ++i) theirs.push_back(other[i]);
  ASSERT_TRUE(file.Save(theirs, std::nullopt, &failedAt).ok());
  EXPECT_EQ(ReadFileText(path), WholeText(theirs, std::nullopt));
  EXPECT_NE(InodeOf(path), before);
  // A shorter chain is a replacement too.
  const ChainList shorter(theirs.begin(), theirs.begin() + 3);
  ASSERT_TRUE(file.Save(shorter, std::nullopt, &failedAt).ok());
  EXPECT_EQ(ReadFileText(path), WholeText(shorter, std::nullopt));
  // After a whole write, appends go in place again, and a crash recovery
  // finds nothing to undo.
  ChainList longer = shorter;
  ASSERT_TRUE(testing::AppendBlock(longer, "miner", {}));
  const ino_t whole = InodeOf(path);
  ASSERT_TRUE(file.Save(longer, std::nullopt, &failedAt).ok());
  EXPECT_EQ(InodeOf(path), whole);
  bool undone = true;
  ASSERT_TRUE(ChainFile(path).Recover(&undone).ok());
  EXPECT_FALSE(undone);
  EXPECT_EQ(ReadFileText(path), WholeText(longer, std::nullopt));
}

// A loaded file continues in place only when its end is exactly what this
// node writes; any other end (spaces, an unknown key, another checkpoint
// form) is rewritten whole on the next save, and the result is the node's form.
TEST(ChainFileAppend, LoadedFilesContinueInPlaceOnlyWithTheNodesEnd) {
  const ChainList chain = Blocks(4);
  const std::string canonical = WholeText(ChainList(chain.begin(), chain.begin() + 3), std::nullopt);
  struct Case {
    const char* name;
    std::string text;
    bool inPlace;
  };
  const std::string body = canonical.substr(0, canonical.size() - 2);  // up to the last block
  const Case cases[] = {
      {"as the node writes it", canonical, true},
      {"with a checkpoint", WholeText(ChainList(chain.begin(), chain.begin() + 3), At(chain, 1)), true},
      {"space before the closing brace", body + "] }", false},
      {"an unknown key after the chain", body + "],\"x\":[1]}", false},
      {"checkpoint null", body + "],\"checkpoint\":null}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/chain.json";
    WriteFileText(path, c.text);
    ChainFileContents contents;
    Status st = DecodeChainFile(c.text, &contents);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(contents.chain.size(), 3u);
    ChainFile file(path);
    file.Loaded(c.text, contents);
    const ino_t before = InodeOf(path);
    WriteStep failedAt;
    ASSERT_TRUE(file.Save(chain, contents.checkpoint, &failedAt).ok());
    EXPECT_EQ(ReadFileText(path), WholeText(chain, contents.checkpoint));
    EXPECT_EQ(InodeOf(path) == before, c.inPlace);
  }
}

TEST(ChainFileAppend, AFailedAppendLeavesTheFileAndWritesWholeNextTime) {
  TempDir dir;
  const std::string path = dir.path() + "/chain.json";
  ChainFile file(path);
  WriteStep failedAt;
  const ChainList chain = Blocks(5);
  ASSERT_TRUE(file.Save(ChainList(chain.begin(), chain.begin() + 3), std::nullopt, &failedAt).ok());
  // Someone else changed the file's length behind the node's back.
  const std::string onDisk = ReadFileText(path);
  WriteFileText(path, onDisk + " ");
  EXPECT_FALSE(file.Save(ChainList(chain.begin(), chain.begin() + 4), std::nullopt, &failedAt).ok());
  EXPECT_EQ(failedAt, WriteStep::kTemp);
  EXPECT_EQ(ReadFileText(path), onDisk + " ");
  EXPECT_EQ(file.BlocksOnDisk(), 0u);
  ASSERT_TRUE(file.Save(chain, std::nullopt, &failedAt).ok());
  EXPECT_EQ(ReadFileText(path), WholeText(chain, std::nullopt));
}

}  // namespace
}  // namespace varnak
