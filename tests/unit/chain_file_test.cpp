// The chain file: genesis on first start, loading, files that cannot be used
// (kept aside, never overwritten), and the save itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>

#include "core/log.h"
#include "ledger_fixture.h"

namespace varnak {
namespace {

namespace fs = std::filesystem;
using testing::Account;

// The whole file is read as raw bytes. A file that cannot be opened gives an empty string, so a
// missing file shows up as a failed comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content. The stream closes on return, so the bytes are in the file before the
// caller opens it again.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Files in the directory other than the chain file itself.
std::vector<std::string> Others(const testing::TempDir& dir, const std::string& chainFile) {
  std::vector<std::string> out;
  // Entries are compared as path text, so chainFile must be spelled the way the iterator spells
  // it. Subdirectories count as entries, but what they hold is not listed.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().string() != chainFile) out.push_back(e.path().string());
  return out;
}

class ChainFileTest : public ::testing::Test {
 protected:
  // Both heights lie far above the longest chain mined here (10 blocks), so no test crosses a
  // fork.
  testing::ForkHeights forks{1000, 1000};
  testing::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string file = dir.file("blockchain_5001.json");
  Account alice = Account::New();
};

TEST_F(ChainFileTest, NoFileMakesAndSavesAGenesisChain) {
  ScopedLogCapture log;
  auto bc = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  ASSERT_TRUE(bc);
  EXPECT_TRUE(log.Lines().empty());
  auto blocks = bc->GetBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(HashText(blocks[0]->PreviousHash()), "0e90fa7f38ff6b80e2357f84cb843a6c170efe655b1e54f469cc0ec958dfbdbb");
  EXPECT_FALSE(blocks[0]->HasTransactions());
  EXPECT_EQ(blocks[0]->Difficulty(), 3);
  EXPECT_EQ(blocks[0]->Nonce(), 0);
  const std::string text = ReadFile(file);
  // Compares the whole text, so an added key, a space or a different key order fails here.
  EXPECT_EQ(text, "{\"version\":2,\"chain\":[" + blocks[0]->MarshalJSON() + "]}");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Others(dir, file).empty());  // no ".tmp" left behind
}

TEST_F(ChainFileTest, SavedChainLoadsBackWithItsState) {
  std::string hashes;
  {
    // This ledger lives only inside the inner scope, so the chain checked below has to come from
    // the file.
    auto bc = testing::NewLedger(alice.address, file);
    testing::MineBlocks(*bc, 3);
    // Joining the hashes in order makes one comparison cover the number of blocks, their order and
    // their content.
    for (const auto& b : bc->GetBlocks()) hashes += b->HashStr();
  }
  ScopedLogCapture log;
  auto bc = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  std::string loaded;
  for (const auto& b : bc->GetBlocks()) loaded += b->HashStr();
  EXPECT_EQ(loaded, hashes);
  EXPECT_TRUE(log.Contains("Zincir diskten yüklendi: 4 blok (" + file + ")"));
  // The tip is at height 3, so 1000 - 3 = 997 blocks remain, while the line above counts 4 blocks
  // because it includes genesis.
  EXPECT_TRUE(log.Contains("Ekonomi fork'u blok 1000'de (şimdi 3, ~997 blok kaldı)"));
  // Three mined blocks at 5000000000 each; the genesis block has no transactions and adds nothing.
  EXPECT_EQ(bc->CalculateTotalAmount(alice.address), 3 * 5000000000LL);
  EXPECT_EQ(bc->SeenCountForTest(), 3u);
  EXPECT_EQ(ReadFile(file).find("checkpoint"), std::string::npos);  // no checkpoint key written
}

TEST_F(ChainFileTest, UnusableFilesAreKeptAsideNeverOverwritten) {
  std::string valid_block;
  {
    // A readable block, so that the version 1 case is turned down for its version number and not
    // for its content.
    Block b;
    b.previousHash = ZeroBlockHash();
    valid_block = b.MarshalJSON();
  }
  struct Case {
    const char* name;
    std::string content;
    const char* warning;  // nullptr: no warning expected
    bool kept_aside;
  } cases[] = {
      {"version 1", "{\"version\":1,\"chain\":[" + valid_block + "]}",
       "UYARI: zincir dosyası eski formatta (v1, beklenen v2) — yeni zincir başlatılıyor", true},
      {"not JSON", "{\"version\":2,\"chain\":[", "UYARI: zincir dosyası okunamadı, yeni zincir başlatılıyor: ", true},
      {"bad previous hash", "{\"version\":2,\"chain\":[{\"previous_hash\":\"zz\"}]}",
       "UYARI: zincir dosyası okunamadı, yeni zincir başlatılıyor: geçersiz previous_hash: \"zz\"", true},
      {"empty chain", "{\"version\":2,\"chain\":[]}", nullptr, false},
      {"missing chain", "{\"version\":2}", nullptr, false},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that files kept aside by an earlier case are not counted
    // in this one.
    testing::TempDir d;
    const std::string f = d.file("blockchain_5001.json");
    WriteFile(f, c.content);
    ScopedLogCapture log;
    auto bc = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, f);
    ASSERT_TRUE(bc) << c.name;
    EXPECT_EQ(bc->GetBlocks().size(), 1u) << c.name;
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning)) << c.name;
    } else {
      EXPECT_EQ(log.Count("UYARI"), 0u) << c.name;
    }
    auto others = Others(d, f);
    if (c.kept_aside) {
      // Exactly one extra file: the one kept aside, and no temporary file next to it.
      ASSERT_EQ(others.size(), 1u) << c.name;
      EXPECT_EQ(ReadFile(others[0]), c.content) << c.name;  // the old content survives
      EXPECT_TRUE(log.Contains(others[0])) << c.name;          // and the log names where
    } else {
      EXPECT_TRUE(others.empty()) << c.name;
    }
    // The version 1 file did not hold this text, so there it shows that a new chain was saved
    // under the original name.
    EXPECT_NE(ReadFile(f).find("\"version\":2"), std::string::npos) << c.name;
  }
}

TEST_F(ChainFileTest, CheckpointIsLoadedAndWrittenBack) {
  Account authority = Account::New();
  {
    auto bc = testing::NewLedger(alice.address, file);
    // The keys are set before mining, so they are in place when block 10 is added.
    bc->SetCheckpointKeys(authority.key, authority.key.pub);
    testing::MineBlocks(*bc, 10);
    ASSERT_TRUE(bc->Checkpoint().has_value());
    EXPECT_EQ(bc->Checkpoint()->Height, 10);
  }
  // No keys are given to this ledger, so the checkpoint it reports comes from the file and not
  // from signing again.
  auto bc = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  auto cp = bc->Checkpoint();
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->Height, 10);
  EXPECT_TRUE(cp->Verify(authority.key.pub));
  EXPECT_NE(ReadFile(file).find(",\"checkpoint\":{\"height\":10,"), std::string::npos);
}

TEST_F(ChainFileTest, EmptyPathReadsAndWritesNothing) {
  auto bc = testing::NewLedger(alice.address, "");
  testing::MineBlocks(*bc, 1);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A save that fails keeps the previous file and logs why; the mined block
// stays appended, but the attempt reports failure (so "/mine" never answers
// "success" for a block that is not on disk). Once the obstacle is gone the
// next save writes the whole chain. A block is normally appended in place;
// the whole-file cases start from a file whose end this node did not write
// (a space before the closing brace), which makes the next save write the file whole.
TEST_F(ChainFileTest, FailedSaveKeepsThePreviousFileAndFailsTheAttempt) {
  // A subdirectory of its own, so that a case can swap the entire data directory for a regular
  // file.
  const std::string data = dir.file("data");
  const std::string path = data + "/blockchain_5001.json";
  struct Case {
    const char* name;
    bool whole;
    std::function<void()> block;
    std::function<void()> unblock;
    std::string logged;
  };
  // Parks the real file under another name and puts a directory in its place. The inner entry
  // keeps that directory from being empty.
  auto fileIsDirectory = [&] {
    fs::rename(path, path + ".saved");
    fs::create_directories(path + "/inside");
  };
  // The directory has to go first, since a file cannot be renamed over a directory; remove_all is
  // needed because it is not empty.
  auto fileBack = [&] {
    fs::remove_all(path);
    fs::rename(path + ".saved", path);
  };
  const std::vector<Case> cases = {
      {"append: journal is a directory", false, [&] {
         // Clears a journal file if there is one, which is no error when there is none, so that
         // the directory can take the name.
         fs::remove(path + ".append");
         fs::create_directory(path + ".append");
       },
       [&] { fs::remove(path + ".append"); }, "HATA: zincir diske yazılamadı: open " + path + ".append: Is a directory"},
      // Fails even for root: nothing can be opened under a regular file.
      {"append: data directory is a regular file", false,
       [&] {
         fs::rename(data, data + ".saved");
         WriteFile(data, "not a directory");
       },
       [&] {
         fs::remove(data);
         fs::rename(data + ".saved", data);
       },
       "HATA: zincir diske yazılamadı: open " + path + ": Not a directory"},
      {"append: chain file replaced by a directory", false, fileIsDirectory, fileBack,
       "HATA: zincir diske yazılamadı: append " + path + ": not a regular file"},
      {"whole: temporary file is a directory", true, [&] { fs::create_directory(path + ".tmp"); },
       [&] { fs::remove(path + ".tmp"); }, "HATA: zincir diske yazılamadı: open " + path + ".tmp: Is a directory"},
      {"whole: chain file replaced by a directory", true, fileIsDirectory, fileBack,
       "HATA: zincir dosyası taşınamadı: rename " + path + ".tmp " + path + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directory(data);
    auto bc = testing::NewLedger(alice.address, path);
    testing::MineBlocks(*bc, 1);
    if (c.whole) {
      std::string text = ReadFile(path);
      // Inserts before the last character: a text ending in "]}" now ends in "] }", which is still
      // the same JSON.
      text.insert(text.size() - 1, " ");
      WriteFile(path, text);
      // Opened again so that the ledger loads the edited file; the height check confirms that the
      // extra space did not make it unusable.
      bc = testing::NewLedger(alice.address, path);
      ASSERT_EQ(bc->TipHeight(), 1);
    }
    // Taken after the edit, so the later comparison includes the added space.
    const std::string before = ReadFile(path);
    c.block();
    {
      ScopedLogCapture log;
      bc->SetCurrentDifficultyForTest(1);
      // Called directly because its result is under test: the block is found, but the failed save
      // must turn the answer into false.
      EXPECT_FALSE(bc->Mining());
      EXPECT_TRUE(log.Contains(c.logged)) << ::testing::PrintToString(log.Lines());
    }
    EXPECT_EQ(bc->TipHeight(), 2);  // the block stays in memory
    // Must come before the read below: in some cases the path is a directory or cannot be reached
    // until the obstacle is gone.
    c.unblock();
    EXPECT_EQ(ReadFile(path), before);

    testing::MineBlocks(*bc, 1);
    // Index 0 is genesis and 1 was saved before the obstacle, so index 2 is the block whose save
    // failed. The next save must bring it along with the new one.
    EXPECT_EQ(ReadFile(path).find(bc->GetBlocks()[2]->MarshalJSON()) != std::string::npos, true);
    auto reloaded = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, path);
    ASSERT_TRUE(reloaded);
    // One block before the obstacle, one during it and one after it.
    EXPECT_EQ(reloaded->TipHeight(), 3);
    EXPECT_EQ(reloaded->ChainJSON(), bc->ChainJSON());
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

}  // namespace
}  // namespace varnak
