// Range synchronisation between nodes: the highest shared block found by a
// locator, blocks fetched and judged a range at a time, pushes of the new
// blocks after mining or adoption, the fallback to whole chains for peers
// that do not speak ranges, and a node never counting itself as a peer.
#include <gtest/gtest.h>

#include <atomic>

#include "core/bulk_arena.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "ledger/chain_file.h"
#include "ledger/ledger_metrics.h"
#include "ledger/validation.h"
#include "ledger_fixture.h"
#include "loopback_peer.h"
#include "node/block_protocol.h"
#include "node/chain_sync.h"
#include "node/node_api.h"

namespace varnak {
namespace {

using testing::Account;

// A peer whose every route is answered by a node API over a ledger, with its
// own chain synchronisation (its instance id, its range size).
struct ApiPeer {
  std::shared_ptr<Blockchain> ledger;
  std::shared_ptr<ChainSync> sync;
  testing::LoopbackPeer server;
  HttpHandler api;

  explicit ApiPeer(std::shared_ptr<Blockchain> bc, bool wholeChainOnly = false, uint64_t rangeBytes = 0)
      : ledger(std::move(bc)), sync(std::make_shared<ChainSync>(ledger, nullptr, HttpCallRequester())) {
    sync->SetWholeChainOnly(wholeChainOnly);
    if (rangeBytes > 0) sync->SetRangeBytesForTest(rangeBytes);
    NodeApiContext ctx;
    ctx.blockchain = ledger;
    ctx.sync = sync;
    api = NewNodeApiHandler(ctx);
    for (const char* path : {"/blocks/tip", "/blocks/locator", "/blocks", "/chain", "/checkpoint", "/transactions",
                             "/submit", "/consensus"}) {
      server.On(path, [this](const HttpRequest& r) { return api(r); });
    }
  }
  std::string Address() const { return server.Address(); }
};

class RecordingPeers : public PeerProvider {
 public:
  explicit RecordingPeers(std::vector<std::string> peers) : peers_(std::move(peers)) {}
  std::vector<std::string> GetActiveNodes() override {
    MutexLock lock(&mu_);
    return peers_;
  }
  void ForgetSelf(const std::string& address) override {
    MutexLock lock(&mu_);
    forgotten_.push_back(address);
    std::erase(peers_, address);
  }
  std::vector<std::string> Forgotten() {
    MutexLock lock(&mu_);
    return forgotten_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> peers_ GUARDED_BY(mu_);
  std::vector<std::string> forgotten_ GUARDED_BY(mu_);
};

// The count of refused candidates of one reason in the process's metrics.
double RefusedCount(const std::string& reason) {
  const std::string text = metrics::Default().Render();
  const std::string series = "varnak_chain_candidates_refused_total{reason=\"" + reason + "\"} ";
  const size_t at = text.find(series);
  EXPECT_NE(at, std::string::npos) << series;
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + series.size(), nullptr);
}

class RangeSyncTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();

  std::shared_ptr<Blockchain> Mined(const std::string& miner, int blocks) {
    auto bc = testing::NewLedger(miner);
    testing::MineBlocks(*bc, blocks);
    return bc;
  }
  // A node and a ChainSync of it whose only peer is `peer`.
  std::shared_ptr<ChainSync> SyncOf(std::shared_ptr<Blockchain> node, const std::string& peer) {
    return std::make_shared<ChainSync>(std::move(node), std::make_shared<RecordingPeers>(std::vector{peer}),
                                       NewHttpCallRequester(std::chrono::seconds(10)));
  }
  static int Requests(const ApiPeer& p, const std::string& path) { return p.server.Requests(path); }
};

// --- The ledger's side: locators, ranges, candidates ---------------------------

TEST_F(RangeSyncTest, HighestSharedIsTheHighestMarkTheChainHolds) {
  auto node = Mined(alice.address, 20);
  const ChainList ours = node->GetBlocks();
  auto other = Mined(bob.address, 3);  // another genesis block
  const std::vector<ChainMark> locator = node->Locator();
  // tip, tip-1, tip-2, tip-4, ..., genesis.
  std::vector<int64_t> heights;
  for (const auto& m : locator) heights.push_back(m.height);
  EXPECT_EQ(heights, (std::vector<int64_t>{20, 19, 18, 16, 12, 4, 0}));

  struct Case {
    const char* name;
    std::vector<ChainMark> marks;
    int64_t want;
  };
  const Case cases[] = {
      {"our own locator", locator, 20},
      {"a chain that forked at 12", {{15, other->GetBlocks()[1]->Hash()}, {12, ours[12]->Hash()}, {0, ours[0]->Hash()}},
       12},
      {"another genesis", other->Locator(), -1},
      {"heights out of range", {{-5, ours[0]->Hash()}, {21, ours[20]->Hash()}, {1 << 30, ours[1]->Hash()}}, -1},
      {"the right hash at the wrong height", {{3, ours[4]->Hash()}}, -1},
      {"no marks", {}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node->HighestShared(c.marks).height, c.want) << c.name;
  }
}

TEST_F(RangeSyncTest, RangesAreTheChainFilesBytesWithinTheBound) {
  testing::TempDir dir;
  const std::string file = dir.file("chain.json");
  auto node = testing::NewLedger(alice.address, file);
  testing::MineBlocks(*node, 12);  // appended in place: the offsets follow
  auto check = [&](Blockchain& bc, const char* when) {
    const ChainList blocks = bc.GetBlocks();
    for (int64_t from : {0, 5, 12}) {
      const uint64_t bound = 3 * blocks[1]->MarshalJSON().size() + 2;
      BlockRangeSnapshot snap = bc.BlocksFrom(from, bound);
      ASSERT_TRUE(snap.file) << when << ": served from the file";
      ASSERT_GE(snap.count, 1u);
      std::string bytes(snap.file->end - snap.file->begin, '\0');
      ASSERT_TRUE(snap.file->file->ReadExactlyAt(snap.file->begin, bytes.data(), bytes.size()).ok());
      std::string want;
      for (size_t i = 0; i < snap.count; ++i) {
        if (i > 0) want += ",";
        want += blocks[static_cast<size_t>(from) + i]->MarshalJSON();
      }
      EXPECT_EQ(bytes, want) << when << " from " << from;
      EXPECT_TRUE(bytes.size() <= bound || snap.count == 1) << when;
      EXPECT_EQ(snap.tipHeight, 12);
    }
    EXPECT_FALSE(bc.BlocksFrom(13, 1 << 20).file) << "past the tip: no blocks";
    EXPECT_TRUE(bc.BlocksFrom(13, 1 << 20).blocks.empty());
  };
  check(*node, "after appends");
  // Loaded from the file at start-up, the offsets come from the reading.
  node.reset();
  auto loaded = testing::NewLedger(alice.address, file);
  ASSERT_EQ(loaded->TipHeight(), 12);
  check(*loaded, "after loading");
}

TEST_F(RangeSyncTest, ACandidateIsJudgedRangeByRangeAndAdoptedOnceBetter) {
  auto node = Mined(alice.address, 2);
  auto remote = Mined(bob.address, 6);  // another genesis, more work
  const ChainList theirs = remote->GetBlocks();
  ChainCandidate c;
  ASSERT_TRUE(node->StartCandidate(ChainMark{}, &c));
  EXPECT_EQ(c.Length(), 0u);
  // The first two blocks hold less work than our three: judged, not adopted.
  EXPECT_EQ(node->ExtendCandidate(c, ChainList(theirs.begin(), theirs.begin() + 2)), ChainAdoption::kNotBetter);
  EXPECT_EQ(node->TipHeight(), 2);
  // A block that does not follow: refused (and counted), the candidate as it was.
  RegisterLedgerMetrics();
  const double brokenBefore = RefusedCount("broken_link");
  ChainVerdict why;
  EXPECT_EQ(node->ExtendCandidate(c, ChainList{theirs[3]}, &why), ChainAdoption::kRefused);
  EXPECT_EQ(why.reason, ChainRefusal::kBrokenLink);
  EXPECT_EQ(RefusedCount("broken_link"), brokenBefore + 1);
  EXPECT_EQ(c.Length(), 2u);
  // The rest: adopted, equal to the peer's chain.
  EXPECT_EQ(node->ExtendCandidate(c, ChainList(theirs.begin() + 2, theirs.end())), ChainAdoption::kAdopted);
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_EQ(chainWork(node->GetBlocks()), c.work);
  // A mark the chain no longer holds starts nothing.
  auto other = Mined(alice.address, 1);
  EXPECT_FALSE(node->StartCandidate(ChainMark{1, other->GetBlocks()[1]->Hash()}, &c));
}

// A sync judges the next blocks while the ones before them are adopted: each
// judgement is adopted as it was judged, after the candidate grew, and the
// adopted blocks are indexed and remembered as if they had been mined here.
TEST_F(RangeSyncTest, JudgedBlocksAreAdoptedAsJudgedWhileTheNextAreJudged) {
  auto remote = Mined(bob.address, 3);
  const auto first = testing::Signed(bob, alice.address, 1000);
  const auto second = testing::Signed(bob, alice.address, 2000);
  ASSERT_TRUE(remote->AddTypedTransaction(first));
  testing::MineBlocks(*remote, 3);
  ASSERT_TRUE(remote->AddTypedTransaction(second));
  testing::MineBlocks(*remote, 2);
  const ChainList theirs = remote->GetBlocks();
  ASSERT_EQ(theirs.size(), 9u);
  auto node = Mined(alice.address, 2);  // another genesis, less work

  ChainCandidate c;
  ASSERT_TRUE(node->StartCandidate(ChainMark{}, &c));
  const std::optional<PublicKey> oracle = node->GameOracleKey();
  Blockchain::JudgedCandidate early;
  Blockchain::JudgedCandidate late;
  ASSERT_TRUE(node->JudgeExtension(c, ChainList(theirs.begin(), theirs.begin() + 5), oracle, &early));
  ASSERT_TRUE(node->JudgeExtension(c, ChainList(theirs.begin() + 5, theirs.end()), oracle, &late));
  EXPECT_EQ(node->TipHeight(), 2) << "judging adopts nothing";
  EXPECT_EQ(c.Length(), 9u);
  EXPECT_EQ(node->AdoptJudged(early), ChainAdoption::kAdopted);
  EXPECT_EQ(node->TipHeight(), 4) << "the candidate as it was judged, not as it grew";
  EXPECT_EQ(node->AdoptJudged(late), ChainAdoption::kAdopted);
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_EQ(chainWork(node->GetBlocks()), c.work);

  const auto tip = node->Tip();
  for (size_t h = 0; h < theirs.size(); ++h) {
    EXPECT_EQ(tip->Addresses->HeightOf(theirs[h]->Hash()), static_cast<int64_t>(h));
    const auto& txs = theirs[h]->Transactions();
    for (size_t i = 0; i < txs.size(); ++i) {
      const auto place = tip->Addresses->Find(txs[i]->Hash());
      ASSERT_TRUE(place) << "block " << h << " transaction " << i;
      EXPECT_EQ(place->height, h);
      EXPECT_EQ(place->index, i);
    }
  }
  EXPECT_EQ(node->CalculateTotalAmount(alice.address), 3000);
  EXPECT_FALSE(node->AddTypedTransaction(second)) << "a transaction of the adopted blocks is a replay";
  // Judging the same blocks again (another peer's candidate) adopts nothing more.
  ChainCandidate again;
  ASSERT_TRUE(node->StartCandidate(ChainMark{}, &again));
  Blockchain::JudgedCandidate same;
  ASSERT_TRUE(node->JudgeExtension(again, theirs, oracle, &same));
  EXPECT_EQ(node->AdoptJudged(same), ChainAdoption::kNotBetter);
  EXPECT_FALSE(node->JudgeExtension(again, ChainList{}, oracle, &same));
}

// --- Conflict resolution by ranges ------------------------------------------

TEST_F(RangeSyncTest, ANodeBehindFetchesOnlyTheNewBlocksAndAPassInStepMovesNextToNothing) {
  auto remote = Mined(bob.address, 4);
  ApiPeer peer(remote);
  auto node = Mined(alice.address, 1);
  auto sync = SyncOf(node, peer.Address());
  EXPECT_TRUE(sync->ResolveConflicts()) << "another genesis: the whole chain, in ranges";
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_EQ(Requests(peer, "/chain"), 0);

  testing::MineBlocks(*remote, 3);
  const uint64_t before = sync->BytesReceived();
  EXPECT_TRUE(sync->ResolveConflicts());
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  // Three blocks of a few hundred bytes each, not the chain.
  EXPECT_LT(sync->BytesReceived() - before, 3 * remote->GetBlocks()[5]->MarshalJSON().size() + 1024);

  // In step: the tip is asked for, nothing else of the chain.
  const int ranges = Requests(peer, "/blocks");
  const uint64_t sent = sync->BytesSent();
  const uint64_t received = sync->BytesReceived();
  EXPECT_FALSE(sync->ResolveConflicts());
  EXPECT_EQ(Requests(peer, "/blocks"), ranges);
  EXPECT_LT((sync->BytesSent() - sent) + (sync->BytesReceived() - received), 1024u);
}

// A few blocks, fetched or loaded, are made one by one: a region is 2 MiB in
// place from the start and lives as long as any block in it, so a node that
// synced a few blocks at a time, or restarted on a small chain file on a
// machine of many cores (a part, and a region, per core), grew by regions
// that held next to nothing.
TEST_F(RangeSyncTest, FewBlocksHoldNoRegionOfTheirOwn) {
  if (!BulkArena::Carves()) GTEST_SKIP() << "no regions under AddressSanitizer";
  testing::TempDir dir;
  const std::string file = dir.file("blockchain.json");
  std::shared_ptr<Blockchain> remote;
  {
    auto saved = testing::NewLedger(bob.address, file);
    testing::MineBlocks(*saved, 40);
  }
  const size_t before = BulkArena::LiveRegions();
  remote = testing::NewLedger(bob.address, file);
  ASSERT_EQ(remote->GetBlocks().size(), 41u);
  EXPECT_EQ(BulkArena::LiveRegions(), before) << "a 41-block chain file read in parts";

  ApiPeer peer(remote);
  auto node = Mined(alice.address, 1);
  auto sync = SyncOf(node, peer.Address());
  EXPECT_TRUE(sync->ResolveConflicts());
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  testing::MineBlocks(*remote, 3);
  EXPECT_TRUE(sync->ResolveConflicts());
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_EQ(BulkArena::LiveRegions(), before) << "short syncs made their blocks in regions";
}

TEST_F(RangeSyncTest, AReorganisationDeeperThanOneRange) {
  auto remote = Mined(bob.address, 3);
  // About two blocks per range.
  ApiPeer peer(remote, false, 2 * remote->GetBlocks()[1]->MarshalJSON().size());
  auto node = Mined(alice.address, 1);
  auto sync = SyncOf(node, peer.Address());
  // Each range judged on its own, so that the batches before are adopted
  // while the next are judged.
  sync->JudgeEveryRangeForTest();
  ASSERT_TRUE(sync->ResolveConflicts());
  // Both extend the shared chain; the peer's branch holds more work.
  testing::MineBlocks(*node, 2);
  testing::MineBlocks(*remote, 9);
  const int rangesBefore = Requests(peer, "/blocks");
  EXPECT_TRUE(sync->ResolveConflicts());
  EXPECT_EQ(node->TipHash(), remote->TipHash());
  EXPECT_GE(Requests(peer, "/blocks") - rangesBefore, 4) << "several ranges";
  EXPECT_TRUE(node->ValidChain(node->GetBlocks()));
  // Adopted and indexed as the peer holds them.
  const auto tip = node->Tip();
  const ChainList theirs = remote->GetBlocks();
  ASSERT_EQ(tip->Addresses->Blocks(), static_cast<int64_t>(theirs.size()));
  for (size_t h = 0; h < theirs.size(); ++h) {
    EXPECT_EQ(tip->Addresses->HeightOf(theirs[h]->Hash()), static_cast<int64_t>(h));
    for (const auto& t : theirs[h]->Transactions()) EXPECT_TRUE(tip->Addresses->Find(t->Hash())) << h;
  }
}

// The peer sends a block that does not follow in the middle of a range.
TEST_F(RangeSyncTest, AnInvalidBlockInARangeAdoptsNothing) {
  auto remote = Mined(bob.address, 8);
  ApiPeer honest(remote);
  testing::LoopbackPeer liar;
  for (const char* path : {"/blocks/tip", "/blocks/locator"}) {
    liar.On(path, [&honest](const HttpRequest& r) { return honest.api(r); });
  }
  liar.On("/blocks", [&honest](const HttpRequest& r) {
    HttpResponse answer = honest.api(r);
    std::string body = answer.body;
    if (answer.fileBody) {
      EXPECT_TRUE(answer.fileBody->ReadAll(&body).ok());
    }
    BlockRange range;
    EXPECT_TRUE(DecodeBlockRange(body, &range).ok());
    if (range.blocks.size() > 4) {
      auto bad = std::make_shared<Block>(*range.blocks[4]);
      bad->previousHash[0] ^= 1;
      range.blocks[4] = bad;
    }
    std::string out = EncodeBlockPush(range.from, range.blocks);
    out.insert(out.size() - 1, ",\"tip\":" + std::to_string(range.tip));
    return testing::TextAnswer(200, out);
  });
  auto node = Mined(alice.address, 1);
  const std::string tip = node->TipHash();
  auto sync = SyncOf(node, liar.Address());
  ScopedLogCapture log;
  EXPECT_FALSE(sync->ResolveConflicts());
  EXPECT_EQ(node->TipHash(), tip) << "nothing of the range was adopted";
  bool warned = false;
  for (const auto& line : log.Lines()) warned = warned || line.find("geçersiz blok gönderdi") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Old and new nodes, both ways.
TEST_F(RangeSyncTest, APeerThatDoesNotSpeakRangesIsSyncedWhole) {
  struct Case {
    const char* name;
    bool peerWholeOnly;
    bool nodeWholeOnly;
  };
  for (const Case& c : {Case{"old peer", true, false}, Case{"old node", false, true}}) {
    auto remote = Mined(bob.address, 3);
    ApiPeer peer(remote, c.peerWholeOnly);
    auto node = Mined(alice.address, 1);
    auto sync = SyncOf(node, peer.Address());
    sync->SetWholeChainOnly(c.nodeWholeOnly);
    EXPECT_TRUE(sync->ResolveConflicts()) << c.name;
    EXPECT_EQ(node->TipHash(), remote->TipHash()) << c.name;
    EXPECT_EQ(Requests(peer, "/chain"), 1) << c.name;
    EXPECT_EQ(Requests(peer, "/blocks"), 0) << c.name;
    // The relay speaks the same way: the whole chain.
    testing::MineBlocks(*node, 1);
    sync->RelayTip();
    EXPECT_EQ(Requests(peer, "/submit"), 1) << c.name;
    EXPECT_EQ(remote->TipHash(), node->TipHash()) << c.name;
  }
}

TEST_F(RangeSyncTest, AnAddressThatAnswersWithOurOwnIdLeavesThePeers) {
  testing::LoopbackPeer self;  // this node's own API, under an address of its own
  auto other = Mined(bob.address, 2);
  ApiPeer stranger(other);
  auto peers = std::make_shared<RecordingPeers>(std::vector<std::string>{self.Address(), stranger.Address()});
  auto node = Mined(alice.address, 1);
  auto sync = std::make_shared<ChainSync>(node, peers, NewHttpCallRequester(std::chrono::seconds(10)));
  NodeApiContext ctx;
  ctx.blockchain = node;
  ctx.sync = sync;
  const HttpHandler api = NewNodeApiHandler(ctx);
  for (const char* path : {"/blocks/tip", "/chain", "/transactions", "/blocks"}) {
    self.On(path, [&api](const HttpRequest& r) { return api(r); });
  }
  EXPECT_TRUE(sync->ResolveConflicts());
  EXPECT_EQ(node->TipHash(), other->TipHash());
  EXPECT_EQ(peers->Forgotten(), std::vector<std::string>{self.Address()});
  EXPECT_EQ(peers->GetActiveNodes(), std::vector<std::string>{stranger.Address()});
  EXPECT_EQ(self.Requests("/transactions"), 0) << "not asked for its pool once known to be us";
}

// --- Relay ----------------------------------------------------------------

TEST_F(RangeSyncTest, AMinedBlockReachesAPeerAsItselfNotTheChain) {
  auto remote = Mined(bob.address, 30);
  ApiPeer peer(remote);
  auto node = Mined(alice.address, 1);
  auto sync = SyncOf(node, peer.Address());
  ASSERT_TRUE(sync->ResolveConflicts());

  testing::MineBlocks(*node, 1);
  const size_t blockBytes = node->GetBlocks().back()->MarshalJSON().size();
  const uint64_t sent = sync->BytesSent();
  sync->RelayTip();
  EXPECT_EQ(remote->TipHash(), node->TipHash());
  EXPECT_LE(sync->BytesSent() - sent, 2 * blockBytes + 1024);
  EXPECT_EQ(Requests(peer, "/submit"), 0);
  // The peer holds our tip now: nothing more is sent.
  const int pushes = Requests(peer, "/blocks");
  sync->RelayTip();
  EXPECT_EQ(Requests(peer, "/blocks"), pushes);
}

TEST_F(RangeSyncTest, APeerMissingTheParentGetsTheBlocksAfterTheSharedOne) {
  auto remote = Mined(bob.address, 3);
  ApiPeer peer(remote);
  auto node = Mined(alice.address, 1);
  ASSERT_TRUE(SyncOf(node, peer.Address())->ResolveConflicts());
  // A fresh synchronisation knows nothing of what the peer holds.
  testing::MineBlocks(*node, 4);
  auto sync = SyncOf(node, peer.Address());
  const int locators = Requests(peer, "/blocks/locator");
  sync->RelayTip();
  EXPECT_EQ(remote->TipHash(), node->TipHash());
  EXPECT_EQ(Requests(peer, "/blocks/locator"), locators + 1) << "the tip alone did not follow; a locator found where";
}

TEST_F(RangeSyncTest, PushesAreJudgedByWhatTheReceiverHolds) {
  auto node = Mined(alice.address, 120);
  auto sync = std::make_shared<ChainSync>(node, nullptr, HttpCallRequester());
  NodeApiContext ctx;
  ctx.blockchain = node;
  ctx.sync = sync;
  HttpHandler api = NewNodeApiHandler(ctx);
  const ChainList ours = node->GetBlocks();
  auto stranger = Mined(bob.address, 2);
  auto push = [&](int64_t from, ChainList blocks) {
    HttpRequest r;
    r.method = "POST";
    r.target = r.path = r.rawPath = "/blocks";
    r.body = EncodeBlockPush(from, blocks);
    return api(r);
  };
  ChainList broken{std::make_shared<Block>(*ours[120])};
  broken[0]->nonce += 1;
  broken[0]->transactions.clear();
  struct Case {
    const char* name;
    int64_t from;
    ChainList blocks;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"blocks it holds", 100, ChainList(ours.begin() + 100, ours.begin() + 103), 200, "known"},
      {"no parent here", 119, ChainList{stranger->GetBlocks()[2]}, 409, "unknown parent"},
      {"a fork too deep to judge on a push", 3, ChainList{stranger->GetBlocks()[2]}, 409, "fork too deep"},
      {"a block breaking the rules", 120, broken, 400, "invalid"},
      {"no blocks", 121, ChainList{}, 400, "no blocks"},
  };
  for (const Case& c : cases) {
    HttpResponse r = push(c.from, c.blocks);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find("\"" + c.answer + "\""), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_EQ(node->TipHash(), ours.back()->HashStr());
}

}  // namespace
}  // namespace varnak
