// The "/chain" answer of a ledger with a chain file: the body is the file's
// own block bytes, written out from the file without the ledger lock, and it
// must be byte for byte the encoding of the chain in memory after appends, a
// replacement, a failed append, and for a file that someone else wrote. The
// compressed body is made once per tip, in memory or in an unnamed file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ledger_fixture.h"
#include "net/gzip.h"
#include "node/node_api.h"

namespace varnak {
namespace {

using testing::Account;
using testing::TempDir;

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rewrites the file in place (same inode), as another program would.
void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

HttpRequest ChainGet(bool gzip = false) {
  HttpRequest r;
  r.method = "GET";
  r.target = r.path = r.rawPath = "/chain";
  if (gzip) r.headers.Add("Accept-Encoding", "gzip");
  return r;
}

// The answer's body bytes, from memory or from its file.
std::string BodyOf(const HttpResponse& r) {
  if (!r.fileBody) return r.body;
  EXPECT_TRUE(r.body.empty());
  std::string out;
  Status st = r.fileBody->ReadAll(&out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

std::string Gunzip(const std::string& body) {
  std::string out;
  Status st = GzipDecompress(body, LARGE_BODY_LIMIT, &out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

class ChainRouteTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();
  TempDir dir;
  std::string path = dir.path() + "/blockchain_5001.json";

  static HttpHandler Api(std::shared_ptr<Blockchain> bc, size_t gzipInMemory = 1u << 20) {
    NodeApiContext ctx;
    ctx.blockchain = std::move(bc);
    ctx.chainGzipInMemory = gzipInMemory;
    return NewNodeApiHandler(ctx);
  }
  // The answer equals the chain's encoding and carries its tip as tag.
  static void ExpectChainAnswer(Blockchain& bc, const HttpResponse& r, bool streamed) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.fileBody != nullptr, streamed);
    EXPECT_EQ(BodyOf(r), EncodeChainJSON(bc.GetBlocks()));
    EXPECT_EQ(r.headers.Get("ETag"), "\"" + bc.TipHash() + "\"");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
  }
};

// A file this node wrote is answered from the file at every step: the first
// whole write, appends in place, and a replacement written whole.
TEST_F(ChainRouteTest, FileWrittenByTheNodeIsStreamedAfterAppendsAndAReplacement) {
  auto bc = testing::NewLedger(alice.address, path);
  HttpHandler api = Api(bc);
  {
    SCOPED_TRACE("genesis");
    ExpectChainAnswer(*bc, api(ChainGet()), true);
  }
  testing::MineBlocks(*bc, 3);
  {
    SCOPED_TRACE("after appends");
    ExpectChainAnswer(*bc, api(ChainGet()), true);
  }
  auto longer = testing::NewLedger(bob.address);
  testing::MineBlocks(*longer, 6);
  const ino_t before = InodeOf(path);
  ASSERT_TRUE(bc->ConsiderChain(longer->GetBlocks()));
  ASSERT_NE(InodeOf(path), before) << "a replacement is written whole";
  {
    SCOPED_TRACE("after a replacement");
    ExpectChainAnswer(*bc, api(ChainGet()), true);
    EXPECT_EQ(BodyOf(api(ChainGet())), longer->ChainJSON());
  }
  testing::MineBlocks(*bc, 1);
  {
    SCOPED_TRACE("appended to the replacement");
    ExpectChainAnswer(*bc, api(ChainGet()), true);
  }
}

// An answer taken before later changes still reads the chain of its moment:
// appends write only past its range, and a replacement leaves its file open.
TEST_F(ChainRouteTest, AnAnswerInFlightKeepsTheChainOfItsSnapshot) {
  auto bc = testing::NewLedger(alice.address, path);
  testing::MineBlocks(*bc, 2);
  HttpHandler api = Api(bc);
  const HttpResponse first = api(ChainGet());
  const std::string firstChain = bc->ChainJSON();
  ASSERT_TRUE(first.fileBody);
  testing::MineBlocks(*bc, 2);
  const HttpResponse second = api(ChainGet());
  const std::string secondChain = bc->ChainJSON();
  auto longer = testing::NewLedger(bob.address);
  testing::MineBlocks(*longer, 8);
  ASSERT_TRUE(bc->ConsiderChain(longer->GetBlocks()));
  EXPECT_EQ(BodyOf(first), firstChain);
  EXPECT_EQ(BodyOf(second), secondChain);
  ExpectChainAnswer(*bc, api(ChainGet()), true);
}

// An append that fails leaves the file without the new block (the block stays
// in memory): the answer must not come from the file until a save succeeds.
TEST_F(ChainRouteTest, AfterAFailedAppendTheChainIsEncodedUntilTheNextGoodSave) {
  auto bc = testing::NewLedger(alice.address, path);
  testing::MineBlocks(*bc, 2);
  HttpHandler api = Api(bc);
  ASSERT_TRUE(api(ChainGet()).fileBody);
  // Someone else lengthens the file: the next append finds it changed and fails.
  const std::string onDisk = ReadFileText(path);
  WriteFileText(path, onDisk + " ");
  bc->SetCurrentDifficultyForTest(1);
  EXPECT_FALSE(bc->Mining()) << "the block is appended but its save fails";
  EXPECT_EQ(bc->TipHeight(), 3);
  EXPECT_EQ(ReadFileText(path), onDisk + " ") << "the file lost the block";
  {
    SCOPED_TRACE("after the failed append");
    ExpectChainAnswer(*bc, api(ChainGet()), false);
    const HttpResponse gz = api(ChainGet(true));
    EXPECT_EQ(Gunzip(BodyOf(gz)), bc->ChainJSON());
  }
  testing::MineBlocks(*bc, 1);
  {
    SCOPED_TRACE("the next save writes the file whole");
    EXPECT_EQ(ReadFileText(path), "{\"version\":2," + bc->ChainJSON().substr(1));
    ExpectChainAnswer(*bc, api(ChainGet()), true);
  }
}

// Another program puts a copy of the file under the name (same bytes, a new
// file): the next append goes to the copy, so the file the node held open
// lacks the block and must not be answered from.
TEST_F(ChainRouteTest, AFileReplacedBehindTheNodesBackIsNotAnsweredFrom) {
  auto bc = testing::NewLedger(alice.address, path);
  testing::MineBlocks(*bc, 2);
  HttpHandler api = Api(bc);
  ASSERT_TRUE(api(ChainGet()).fileBody);
  WriteFileText(path + ".copy", ReadFileText(path));
  ASSERT_EQ(::rename((path + ".copy").c_str(), path.c_str()), 0);
  testing::MineBlocks(*bc, 1);
  EXPECT_EQ(ReadFileText(path), "{\"version\":2," + bc->ChainJSON().substr(1)) << "appended to the copy";
  ExpectChainAnswer(*bc, api(ChainGet()), false);
  EXPECT_EQ(Gunzip(BodyOf(api(ChainGet(true)))), bc->ChainJSON());
}

// A file written by someone else is used when its block bytes are found
// canonical while it loads; bytes that decode to the same chain but differ
// (white space, a key's letter case) are never used, also after the first
// answer compares them with the encoding.
TEST_F(ChainRouteTest, AFileSomeoneElseWroteIsUsedOnlyWhenItsBytesAreCanonical) {
  struct Case {
    const char* name;
    std::string from;  // replaced once in the file's text
    std::string to;
    bool canonical;
  };
  const std::vector<Case> cases = {
      {"the node's own bytes", "", "", true},
      {"white space in the list", "\"chain\":[", "\"chain\":[ \n", false},
      {"white space between blocks", "},{\"timestamp\"", "}, {\"timestamp\"", false},
      {"a key in capitals, same length", "\"nonce\"", "\"NONCE\"", false},
  };
  auto source = testing::NewLedger(bob.address);
  testing::MineBlocks(*source, 3);
  std::string text = "{\"version\":2,\"chain\":" + source->ChainJSON().substr(9, std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = text;
    if (!c.from.empty()) {
      const size_t at = file.find(c.from);
      ASSERT_NE(at, std::string::npos);
      file.replace(at, c.from.size(), c.to);
    }
    TempDir caseDir;
    const std::string casePath = caseDir.path() + "/blockchain_5001.json";
    WriteFileText(casePath, file);
    auto bc = testing::NewLedger(alice.address, casePath);
    ASSERT_EQ(bc->TipHash(), source->TipHash()) << "the file loads";
    HttpHandler api = Api(bc);
    ExpectChainAnswer(*bc, api(ChainGet()), c.canonical);  // proven at load, or compared here
    ExpectChainAnswer(*bc, api(ChainGet()), c.canonical);
    testing::MineBlocks(*bc, 1);  // appended in place: the old bytes stay
    EXPECT_EQ(ReadFileText(casePath).substr(0, file.size() - 2), file.substr(0, file.size() - 2));
    ExpectChainAnswer(*bc, api(ChainGet()), c.canonical);
  }
}

// The compressed body is made once per tip; past the memory limit it lives in
// an unnamed file and is written out from there. Without a chain file it stays
// in memory.
TEST_F(ChainRouteTest, CompressedBodyIsSharedAndKeptInAFileBeyondTheLimit) {
  struct Case {
    const char* name;
    bool withFile;
    size_t inMemory;
    bool inAFile;
  };
  for (const Case& c : {Case{"small, in memory", true, 1u << 20, false}, Case{"over the limit", true, 0, true},
                        Case{"no chain file", false, 0, false}}) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    auto bc = testing::NewLedger(alice.address, c.withFile ? caseDir.path() + "/blockchain_5001.json" : "");
    testing::MineBlocks(*bc, 4);
    HttpHandler api = Api(bc, c.inMemory);
    const HttpResponse a = api(ChainGet(true));
    const HttpResponse b = api(ChainGet(true));
    EXPECT_EQ(a.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(a.headers.Get("ETag"), "\"" + bc->TipHash() + "\"");
    EXPECT_EQ(a.fileBody != nullptr, c.inAFile);
    if (c.inAFile) {
      EXPECT_EQ(a.fileBody, b.fileBody) << "one compression, shared";
    }
    EXPECT_EQ(Gunzip(BodyOf(a)), bc->ChainJSON());
    EXPECT_EQ(BodyOf(b), BodyOf(a));
    testing::MineBlocks(*bc, 1);
    EXPECT_EQ(Gunzip(BodyOf(api(ChainGet(true)))), bc->ChainJSON()) << "a new tip, a new body";
  }
}

}  // namespace
}  // namespace varnak
