// Loading a checkpoint authority's private key from an owner-only file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ledger/checkpoint.h"
#include "ledger/checkpoint_key.h"
#include "ledger_fixture.h"

namespace varnak {
namespace {

// Each row writes one file with its own content and mode. Clear group and other bits are not
// enough, because the text must also be a usable key: hexadecimal, not zero, below the group order
// and not too long. Surrounding blanks are accepted.
TEST(CheckpointKeyFileTest, LoadsOwnerOnlyFilesAndRefusesTheRest) {
  testing::TempDir dir;
  const PrivateKey key = GeneratePrivateKey();
  const std::string keyText = PrivateKeyToString(key);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool ok;
  } cases[] = {
      {"owner only", keyText, 0600, true},
      {"read-only owner, trailing newline", "  " + keyText + "\n", 0400, true},
      {"group may read", keyText, 0640, false},
      {"others may read", keyText, 0604, false},
      {"group may write", keyText, 0620, false},
      {"not hex", "not a key", 0600, false},
      {"zero scalar", "00", 0600, false},
      {"group order n", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", 0600, false},
      {"empty", "", 0600, false},
      {"too long", keyText + "00", 0600, false},
  };
  // Numbered names keep the rows apart, so the file one row leaves at mode 0400 is never reopened
  // for writing by a later row.
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("key" + std::to_string(i++));
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // load. The mode is set afterwards, which lets the 0400 row be written at all.
    std::ofstream(path) << c.content;
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    Status error;
    auto loaded = LoadCheckpointKeyFile(path, &error);
    EXPECT_EQ(loaded.has_value(), c.ok) << c.name << ": " << error.message();
    if (loaded) {
      EXPECT_EQ(loaded->pub, key.pub) << c.name;
      // The loaded key signs checkpoints that verify with the public key.
      auto cp = SignCheckpoint(*loaded, 10, std::string(64, 'a'));
      ASSERT_TRUE(cp.has_value());
      EXPECT_TRUE(cp->Verify(key.pub));
    } else {
      EXPECT_NE(error.message().find(path), std::string::npos) << c.name;
      EXPECT_EQ(error.message().find(keyText), std::string::npos) << c.name;  // never the key itself
    }
  }
}

TEST(CheckpointKeyFileTest, RefusesMissingFilesAndDirectories) {
  testing::TempDir dir;
  Status error;
  EXPECT_FALSE(LoadCheckpointKeyFile(dir.file("absent"), &error).has_value());
  EXPECT_NE(error.message().find("absent"), std::string::npos);
  // With group and other bits cleared, the refusal below comes from the path being a directory and
  // not from its mode.
  chmod(dir.path().c_str(), 0700);
  EXPECT_FALSE(LoadCheckpointKeyFile(dir.path(), &error).has_value());
}

TEST(CheckpointKeyFileTest, ShortScalarTextLoads) {
  // A scalar whose top byte is zero is written with 62 digits.
  testing::TempDir dir;
  // Index 0 is the top byte. It stays zero while d[1] is 0x42, which leaves 31 significant bytes
  // and therefore 62 digits.
  U256 d{};
  d[31] = 7;
  d[1] = 0x42;
  auto key = PrivateKeyFromScalar(d);
  ASSERT_TRUE(key.has_value());
  const std::string text = PrivateKeyToString(*key);
  ASSERT_EQ(text.size(), 62u);
  const std::string path = dir.file("k");
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
  Status error;
  auto loaded = LoadCheckpointKeyFile(path, &error);
  ASSERT_TRUE(loaded.has_value()) << error.message();
  // Equal public keys show that the short text was read as the same scalar, not shifted by the
  // missing byte.
  EXPECT_EQ(loaded->pub, key->pub);
}

}  // namespace
}  // namespace varnak
