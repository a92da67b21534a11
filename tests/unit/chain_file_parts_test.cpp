// Reading the chain file on several threads: the block list is cut where
// blocks begin and each part is read on its own. The result is exactly what
// the whole reader gives, or, when a cut cannot be trusted or the file is not
// in the layout this node writes, no result (the caller reads it whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "ledger/chain_file.h"
#include "support/chain_builder.h"

namespace varnak {
namespace {

ChainList Blocks(size_t n) {
  testing::ChainOptions o;
  o.blocks = static_cast<int64_t>(n);
  o.rewardAddresses = {"miner"};
  o.maxSearchedDifficulty = 0;
  ChainList chain = testing::BuildChain(o);
  EXPECT_EQ(chain.size(), n);
  return chain;
}

// The file as the node writes it, the blocks' encodings given.
std::string FileText(const std::vector<std::string>& blocks, const std::string& tail = "}") {
  std::string text = "{\"version\":2,\"chain\":[";
  for (size_t i = 0; i < blocks.size(); ++i) text += (i ? "," : "") + blocks[i];
  return text + "]" + tail;
}

std::vector<std::string> Encodings(const ChainList& chain) {
  std::vector<std::string> out;
  for (const auto& b : chain) out.push_back(b->MarshalJSON());
  return out;
}

struct Read {
  bool ok = false;
  size_t parts = 0;
  ChainFileContents file;
  std::vector<std::pair<size_t, size_t>> told;  // every block's (begin, end), sorted
};

Read InParts(std::string_view text, size_t parts) {
  Read r;
  Mutex mu;  // the progress runs on several threads
  r.ok = DecodeChainFileInParts(
      text, parts, &r.file,
      [&](size_t, const Block&, const Block::ReadProof&, size_t begin, size_t end) {
        MutexLock lock(&mu);
        r.told.emplace_back(begin, end);
      },
      &r.parts);
  std::sort(r.told.begin(), r.told.end());
  return r;
}

Read Whole(std::string_view text) {
  Read r;
  r.ok = DecodeChainFile(text, &r.file, [&](const Block&, size_t begin, size_t end) { r.told.emplace_back(begin, end); })
             .ok();
  r.parts = 1;
  return r;
}

void ExpectSameContents(const Read& parts, const Read& whole) {
  ASSERT_TRUE(whole.ok);
  EXPECT_EQ(Encodings(parts.file.chain), Encodings(whole.file.chain));
  EXPECT_EQ(parts.file.blockEnds, whole.file.blockEnds);
  EXPECT_EQ(parts.file.version, whole.file.version);
  EXPECT_EQ(parts.file.checkpoint.has_value(), whole.file.checkpoint.has_value());
  if (parts.file.checkpoint && whole.file.checkpoint) {
    EXPECT_EQ(parts.file.checkpoint->MarshalJSON(), whole.file.checkpoint->MarshalJSON());
  }
  EXPECT_EQ(parts.file.chainBegin, whole.file.chainBegin);
  EXPECT_EQ(parts.file.chainEnd, whole.file.chainEnd);
  EXPECT_EQ(parts.told, whole.told);
}

TEST(ChainFileInParts, ReadsWhatTheWholeReaderReads) {
  const auto blocks = Encodings(Blocks(60));
  const std::string checkpoint =
      ",\"checkpoint\":{\"height\":50,\"block_hash\":\"ab\",\"signature\":\"cd\"}}";
  struct Case {
    const char* name;
    std::string text;
    size_t parts;
  };
  const Case cases[] = {
      {"two parts", FileText(blocks), 2},
      {"many parts", FileText(blocks), 7},
      {"more parts than blocks", FileText({blocks.begin(), blocks.begin() + 3}), 8},
      {"with a checkpoint", FileText(blocks, checkpoint), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read parts = InParts(c.text, c.parts);
    ASSERT_TRUE(parts.ok);
    EXPECT_GE(parts.parts, 2u);
    EXPECT_LE(parts.parts, c.parts);
    ExpectSameContents(parts, Whole(c.text));
  }
}

TEST(ChainFileInParts, GivesNoResultWhereACutOrTheLayoutCannotBeTrusted) {
  const auto blocks = Encodings(Blocks(40));

  // An object that begins with "timestamp" right after another object, deep
  // inside one block (in a key the reader ignores), long enough that the
  // even cut falls in it: the part before it does not end there.
  auto fake = blocks;
  std::string& inner = fake[20];
  inner.insert(inner.size() - 1, ",\"x\":[{\"pad\":\"" + std::string(20000, 'p') + "\"},{\"timestamp\":1}]");

  std::string broken = FileText(blocks);
  broken.replace(broken.rfind("\"nonce\":"), 8, "\"nonce\":\"");

  const struct {
    const char* name;
    std::string text;
    bool wholeReads;  // the whole reader reads it (the file is valid)
  } cases[] = {
      {"a cut inside a block", FileText(fake), true},
      {"white space between blocks", "{\"version\":2,\"chain\":[" + blocks[0] + ", " + blocks[1] + "]}", true},
      {"another key order", "{\"chain\":[" + blocks[0] + "," + blocks[1] + "],\"version\":2}", true},
      {"a later key that names the chain again", FileText(blocks, ",\"chain\":[" + blocks[0] + "]}"), true},
      {"an empty list", FileText({}), true},
      {"a broken block in a later part", broken, false},
      {"bytes after the file's end", FileText(blocks, "}x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Whole(c.text).ok, c.wholeReads);
    EXPECT_FALSE(InParts(c.text, 2).ok);
  }
}

}  // namespace
}  // namespace varnak
