// Checkpoints: the digest, signing and verification of the record, its JSON
// form, the ledger signing its tip every ten blocks, fetching a peer's
// checkpoint over HTTP, and the checkpoint bounding fork choice.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "blockchain_test_access.h"
#include "core/log.h"
#include "ledger/checkpoint.h"
#include "ledger_fixture.h"
#include "loopback_peer.h"
#include "node/chain_sync.h"
#include "support/chain_builder.h"

namespace varnak {
namespace {

using testing::Account;

const std::string HASH = "00000a1b2c3d4e5f60718293a4b5c6d7e8f9000102030405060708090a0b0c0d";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- The record --------------------------------------------------------------

TEST(CheckpointRecordTest, DigestIsTheSha256OfTheFixedText) {
  struct Case {
    int64_t height;
    std::string hash;
  } cases[] = {{120, HASH}, {0, HASH}, {9'000'000'000, "ab"}, {120, "ABC"}};
  for (const auto& c : cases) {
    EXPECT_EQ(checkpointDigest(c.height, c.hash),
              Sha256("varnakchain-checkpoint:" + std::to_string(c.height) + ":" + c.hash))
        << c.height << " " << c.hash;
  }
  // The hash text is used exactly as held: case matters.
  EXPECT_NE(checkpointDigest(120, "abc"), checkpointDigest(120, "ABC"));
}

TEST(CheckpointRecordTest, SignedCheckpointCarriesItsFieldsAndVerifies) {
  const PrivateKey key = GeneratePrivateKey();
  const PrivateKey other = GeneratePrivateKey();
  auto cp = SignCheckpoint(key, 120, HASH);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->Height, 120);
  EXPECT_EQ(cp->BlockHash, HASH);
  ASSERT_EQ(cp->Signature.size(), 128u);
  EXPECT_EQ(cp->Signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(cp->Verify(key.pub));
  EXPECT_FALSE(cp->Verify(other.pub));
  EXPECT_FALSE(cp->Verify(std::nullopt));
  EXPECT_FALSE(cp->Verify(PublicKeyFromString("not a key")));  // a malformed key text verifies nothing
}

// Each row edits one field of a correctly signed checkpoint of height 120.
// Rows marked "lenient" are texts that a parser ignoring the lengths would
// accept: they must be refused before any parsing.
TEST(CheckpointRecordTest, VerifyRefusesEveryChange) {
  const PrivateKey key = GeneratePrivateKey();
  // A signature whose S half begins with a zero digit, so dropping that
  // digit keeps the number S.
  std::optional<Checkpoint> cp;
  for (int i = 0; i < 4000 && !(cp && cp->Signature[64] == '0'); ++i) cp = SignCheckpoint(key, 120, HASH);
  ASSERT_TRUE(cp && cp->Signature[64] == '0');
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == '0' ? '1' : '0';
    return s;
  };
  auto upper = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(Checkpoint&)> edit;
    bool verifies;
  } cases[] = {
      {"unchanged", [](Checkpoint&) {}, true},
      {"signature in upper-case hexadecimal", [&](Checkpoint& c) { c.Signature = upper(c.Signature); }, true},
      {"height 130", [](Checkpoint& c) { c.Height = 130; }, false},
      {"height 121", [](Checkpoint& c) { c.Height = 121; }, false},
      {"first hash character", [&](Checkpoint& c) { c.BlockHash = flip(c.BlockHash, 0); }, false},
      {"last hash character", [&](Checkpoint& c) { c.BlockHash = flip(c.BlockHash, 63); }, false},
      {"hash in upper case", [&](Checkpoint& c) { c.BlockHash = upper(c.BlockHash); }, false},
      {"a digit of R", [&](Checkpoint& c) { c.Signature = flip(c.Signature, 10); }, false},
      {"a digit of S", [&](Checkpoint& c) { c.Signature = flip(c.Signature, 100); }, false},
      {"R and S swapped", [](Checkpoint& c) { c.Signature = c.Signature.substr(64) + c.Signature.substr(0, 64); },
       false},
      {"a non-hex digit in S", [](Checkpoint& c) { c.Signature[127] = 'g'; }, false},
      {"lenient: 129 characters", [](Checkpoint& c) { c.Signature += "0"; }, false},
      {"lenient: 127 characters", [](Checkpoint& c) { c.Signature.erase(64, 1); }, false},
      {"empty signature", [](Checkpoint& c) { c.Signature.clear(); }, false},
  };
  for (const auto& c : cases) {
    Checkpoint edited = *cp;
    c.edit(edited);
    EXPECT_EQ(edited.Verify(key.pub), c.verifies) << c.name;
  }
}

// A signature made over the digest of a 63-character hash or a negative
// height is a true signature of that digest; the record is still refused.
TEST(CheckpointRecordTest, MalformedFieldsAreRefusedEvenWhenSigned) {
  const PrivateKey key = GeneratePrivateKey();
  struct Case {
    int64_t height;
    std::string hash;
  } cases[] = {{120, HASH.substr(0, 63)}, {-1, HASH}, {120, HASH + "0"}, {120, ""}};
  for (const auto& c : cases) {
    auto cp = SignCheckpoint(key, c.height, c.hash);
    ASSERT_TRUE(cp.has_value());
    ASSERT_TRUE(Verify(key.pub, checkpointDigest(c.height, c.hash), SignatureFromString(cp->Signature)));
    EXPECT_FALSE(cp->Verify(key.pub)) << c.height << " " << c.hash;
  }
}

TEST(CheckpointRecordTest, JsonFormRoundTrips) {
  Checkpoint cp;
  cp.Height = 40;
  cp.BlockHash = HASH;
  cp.Signature = std::string(128, 'a');
  const std::string text = cp.MarshalJSON();
  EXPECT_EQ(text, "{\"height\":40,\"block_hash\":\"" + HASH + "\",\"signature\":\"" + cp.Signature + "\"}");
  Checkpoint back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.MarshalJSON(), text);
  Checkpoint folded;
  ASSERT_TRUE(folded.UnmarshalJSON("{\"HEIGHT\":7,\"Block_Hash\":\"h\",\"extra\":1}"));
  EXPECT_EQ(folded.Height, 7);
  EXPECT_EQ(folded.BlockHash, "h");
  Checkpoint wrong;
  EXPECT_FALSE(wrong.UnmarshalJSON("{\"height\":\"7\"}"));
  EXPECT_FALSE(wrong.UnmarshalJSON("{\"height\":7.5}"));
  EXPECT_FALSE(wrong.UnmarshalJSON("[1,2]"));
}

// --- Signing by the ledger -------------------------------------------------

class CheckpointLedgerTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();
  PrivateKey authority = GeneratePrivateKey();
  testing::TempDir dir;
};

TEST_F(CheckpointLedgerTest, LedgerSignsItsTipEveryTenBlocks) {
  const std::string file = dir.file("blockchain_5001.json");
  auto bc = testing::NewLedger(alice.address, file);
  bc->SetCheckpointKeys(authority, authority.pub);
  // The genesis block alone (tip height 0) is never checkpointed.
  BlockchainTestAccess::SignCheckpoint(*bc);
  EXPECT_FALSE(bc->Checkpoint().has_value());
  ScopedLogCapture log;
  for (int64_t height = 1; height <= 31; ++height) {
    testing::MineBlocks(*bc, 1);
    auto cp = bc->Checkpoint();
    const int64_t due = height / 10 * 10;  // the last tip height that was a multiple of ten
    if (due == 0) {
      EXPECT_FALSE(cp.has_value()) << "height " << height;
      continue;
    }
    ASSERT_TRUE(cp.has_value()) << "height " << height;
    EXPECT_EQ(cp->Height, due) << "height " << height;
    EXPECT_EQ(cp->BlockHash, bc->GetBlocks()[static_cast<size_t>(due)]->HashStr());
    EXPECT_TRUE(cp->Verify(authority.pub));
  }
  std::vector<std::string> signedLines;
  for (const auto& l : log.Lines())
    if (l.rfind("Checkpoint imzalandı", 0) == 0) signedLines.push_back(l);
  const ChainList chain = bc->GetBlocks();
  std::vector<std::string> expected;
  for (int h : {10, 20, 30})
    expected.push_back(fmt::format("Checkpoint imzalandı: yükseklik={} hash={}...", h, chain[h]->HashStr().substr(0, 12)));
  EXPECT_EQ(signedLines, expected);
  // The checkpoint is saved with the chain and comes back on load.
  auto reloaded = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  ASSERT_TRUE(reloaded->Checkpoint().has_value());
  EXPECT_EQ(reloaded->Checkpoint()->MarshalJSON(), bc->Checkpoint()->MarshalJSON());
}

TEST_F(CheckpointLedgerTest, WithoutAPrivateKeyNothingIsSigned) {
  auto bc = testing::NewLedger(alice.address);
  bc->SetCheckpointKeys(std::nullopt, authority.pub);
  testing::MineBlocks(*bc, 10);
  EXPECT_FALSE(bc->Checkpoint().has_value());
}

// --- The checkpoint bounds fork choice ---------------------------------------

// The ledger's chain has 11 blocks; a checkpoint (loaded from the chain file,
// without verification) names block 10 unless a row says otherwise.
TEST_F(CheckpointLedgerTest, ChainSatisfiesCheckpoint) {
  auto source = testing::NewLedger(alice.address);
  testing::MineBlocks(*source, 10);
  const ChainList own = source->GetBlocks();
  auto fork = testing::NewLedger(bob.address);
  ASSERT_TRUE(fork->ConsiderChain(ChainList(own.begin(), own.begin() + 10)));
  testing::MineBlocks(*fork, 2);
  const ChainList other = fork->GetBlocks();  // blocks 0..9 shared, another block 10
  auto longer = testing::NewLedger(bob.address);
  ASSERT_TRUE(longer->ConsiderChain(own));
  testing::MineBlocks(*longer, 2);

  struct Case {
    const char* name;
    std::optional<int64_t> height;  // none: the ledger holds no checkpoint
    ChainList candidate;
    bool satisfied;
  } cases[] = {
      {"exactly checkpoint height plus one blocks", 10, own, true},
      {"one block fewer", 10, ChainList(own.begin(), own.begin() + 10), false},
      {"another block at the checkpoint height", 10, other, false},
      {"a longer chain holding the block", 10, longer->GetBlocks(), true},
      {"checkpoint of the genesis block", 0, own, true},
      {"negative checkpoint height", -1, own, false},
      {"no checkpoint", std::nullopt, other, true},
  };
  for (const auto& c : cases) {
    const std::string file = dir.file(std::string("chain-") + std::to_string(&c - cases) + ".json");
    std::string text = testing::ChainFileText(own);
    if (c.height) {
      Checkpoint cp;
      cp.Height = *c.height;
      cp.BlockHash = own[static_cast<size_t>(std::max<int64_t>(0, *c.height))]->HashStr();
      cp.Signature = std::string(128, '0');
      text.pop_back();
      text += ",\"checkpoint\":" + cp.MarshalJSON() + "}";
    }
    std::ofstream(file) << text;
    auto bc = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
    ASSERT_EQ(bc->Checkpoint().has_value(), c.height.has_value()) << c.name;
    EXPECT_EQ(BlockchainTestAccess::ChainSatisfiesCheckpoint(*bc, c.candidate), c.satisfied) << c.name;
  }
}

// With no checkpoint key a node fetches no checkpoint, but the one in its
// chain file still refuses a heavier chain that lacks the checkpointed block.
TEST_F(CheckpointLedgerTest, LoadedCheckpointBoundsForkChoiceWithoutAKey) {
  auto signer = testing::NewLedger(alice.address, dir.file("signer.json"));
  signer->SetCheckpointKeys(authority, authority.pub);
  testing::MineBlocks(*signer, 10);
  ASSERT_TRUE(signer->Checkpoint().has_value());
  const std::string copy = dir.file("blockchain_5002.json");
  std::ofstream(copy) << ReadFile(dir.file("signer.json"));
  auto node = Blockchain::NewBlockchainWithPersistence(bob.address, 5002, copy);
  ASSERT_TRUE(node->Checkpoint().has_value());

  auto heavier = testing::NewLedger(bob.address);
  for (int i = 0; i < 3; ++i) {
    heavier->SetCurrentDifficultyForTest(2);
    ASSERT_TRUE(heavier->Mining());
  }
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  peer.ServeLedger(heavier);
  ChainSync nodeSync(node, std::make_shared<testing::StaticPeers>(std::vector<std::string>{peer.Address()}),
                     testing::ClientRequester());
  ScopedLogCapture log;
  EXPECT_FALSE(nodeSync.ResolveConflicts());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Aday zincir checkpoint ile çelişiyor, reddedildi (uzunluk 4)",
                                                   "Resolve conflicts: zincir korundu"}));
  // The range protocol's tip first (this stand-in answers 404, so the chain
  // comes whole), and the pool after the chain.
  EXPECT_EQ(peer.Paths(), (std::vector<std::string>{"/blocks/tip", "/chain", "/transactions"}))
      << "no key: no checkpoint is fetched";
  EXPECT_EQ(node->TipHeight(), 10);
}

// --- Fetching a peer's checkpoint ----------------------------------------------

// One node fetches from one peer, step by step; each step changes what the
// peer serves and states the node's checkpoint height afterwards and the one
// line logged, if any.
TEST_F(CheckpointLedgerTest, FetchedCheckpointReplacesOnlyALowerOne) {
  const std::string file = dir.file("blockchain_5001.json");
  auto node = testing::NewLedger(alice.address, file);
  node->SetCheckpointKeys(std::nullopt, authority.pub);
  ChainSync nodeSync(node, nullptr, testing::ClientRequester());
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  const std::string addr = peer.Address();
  const PrivateKey impostor = GeneratePrivateKey();
  auto signedBy = [&](const PrivateKey& key, int64_t height, const std::string& hash) {
    return *SignCheckpoint(key, height, hash);
  };
  const std::string otherHash(64, 'e');
  struct Step {
    const char* name;
    std::function<void()> serve;
    bool closedPort;
    std::optional<int64_t> height;
    std::string line;  // empty: nothing logged
  } steps[] = {
      {"no checkpoint yet: 404", [&] { peer.On("/checkpoint", [](const HttpRequest&) { return NotFoundResponse(); }); },
       false, std::nullopt, ""},
      {"height 30 adopted", [&] { peer.ServeCheckpoint(signedBy(authority, 30, HASH)); }, false, 30,
       "Checkpoint güncellendi: yükseklik=30 (" + Quote(addr) + " kaynağından)"},
      {"height 40 replaces 30", [&] { peer.ServeCheckpoint(signedBy(authority, 40, HASH)); }, false, 40,
       "Checkpoint güncellendi: yükseklik=40 (" + Quote(addr) + " kaynağından)"},
      {"height 30 does not replace 40", [&] { peer.ServeCheckpoint(signedBy(authority, 30, HASH)); }, false, 40, ""},
      {"equal height is ignored", [&] { peer.ServeCheckpoint(signedBy(authority, 40, otherHash)); }, false, 40, ""},
      {"badly signed", [&] { peer.ServeCheckpoint(signedBy(impostor, 50, HASH)); }, false, 40,
       "UYARI: " + Quote(addr) + " geçersiz imzalı checkpoint gönderdi"},
      {"unreadable answer",
       [&] { peer.On("/checkpoint", [](const HttpRequest&) { return testing::TextAnswer(200, "{\"height\":"); }); },
       false, 40, ""},
      {"status other than 200",
       [&] {
         const std::string body = signedBy(authority, 60, HASH).MarshalJSON();
         peer.On("/checkpoint", [body](const HttpRequest&) { return testing::TextAnswer(500, body); });
       },
       false, 40, ""},
      {"unreachable peer", [] {}, true, 40, ""},
  };
  for (const auto& s : steps) {
    s.serve();
    ScopedLogCapture log;
    nodeSync.FetchPeerCheckpoint(s.closedPort ? testing::ClosedLoopbackAddress() : addr);
    auto cp = node->Checkpoint();
    EXPECT_EQ(cp ? std::optional<int64_t>(cp->Height) : std::nullopt, s.height) << s.name;
    EXPECT_EQ(log.Lines(), s.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.line}) << s.name;
  }
  // The adopted checkpoint went to the chain file with the chain.
  auto reloaded = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  ASSERT_TRUE(reloaded->Checkpoint().has_value());
  EXPECT_EQ(reloaded->Checkpoint()->Height, 40);
}

TEST_F(CheckpointLedgerTest, WithoutAPublicKeyNothingIsFetched) {
  auto node = testing::NewLedger(alice.address);
  ChainSync nodeSync(node, nullptr, testing::ClientRequester());
  testing::LoopbackPeer peer;
  ASSERT_TRUE(peer.listening());
  peer.ServeCheckpoint(*SignCheckpoint(authority, 30, HASH));
  nodeSync.FetchPeerCheckpoint(peer.Address());
  EXPECT_EQ(peer.Requests("/checkpoint"), 0);
  EXPECT_FALSE(node->Checkpoint().has_value());
}

// During conflict resolution a peer's checkpoint is fetched before its chain
// and already judges that chain.
TEST_F(CheckpointLedgerTest, PeerCheckpointIsInForceBeforeItsChainIsJudged) {
  auto heavier = testing::NewLedger(bob.address);
  testing::MineBlocks(*heavier, 3);
  const ChainList theirs = heavier->GetBlocks();
  struct Case {
    const char* name;
    std::string checkpointHash;  // of height 2
    bool adopted;
  } cases[] = {{"checkpoint of another block", std::string(64, 'e'), false},
               {"checkpoint of the peer's own block", theirs[2]->HashStr(), true}};
  for (const auto& c : cases) {
    auto fresh = testing::NewLedger(alice.address);
    fresh->SetCheckpointKeys(std::nullopt, authority.pub);
    testing::LoopbackPeer peer;
    ASSERT_TRUE(peer.listening());
    peer.ServeLedger(heavier);
    peer.ServeCheckpoint(*SignCheckpoint(authority, 2, c.checkpointHash));
    ChainSync freshSync(fresh, std::make_shared<testing::StaticPeers>(std::vector<std::string>{peer.Address()}),
                        testing::ClientRequester());
    ScopedLogCapture log;
    EXPECT_EQ(freshSync.ResolveConflicts(), c.adopted) << c.name;
    EXPECT_EQ(peer.Paths(), (std::vector<std::string>{"/checkpoint", "/blocks/tip", "/chain", "/transactions"}))
        << c.name;
    EXPECT_EQ(log.Count("Aday zincir checkpoint ile çelişiyor, reddedildi (uzunluk 4)"), c.adopted ? 0u : 1u)
        << c.name;
  }
}

}  // namespace
}  // namespace varnak
