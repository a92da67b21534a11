// Fork choice and conflict resolution: the comparison rule, adoption and its
// refusals, the reorganisation that returns abandoned transactions to the
// pool, and conflict resolution against real peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/amount.h"
#include "core/log.h"
#include "ledger_fixture.h"
#include "loopback_peer.h"
#include "support/chain_builder.h"
#include "support/pool_support.h"
#include "node/chain_sync.h"

namespace varnak {
namespace {

using testing::Account;
using testing::HashOf;
using testing::PoolHashes;
using testing::Signed;
constexpr int64_t V = UNITS_PER_VARNAK;

// A fresh ledger (its own genesis block, difficulty 3) that mined one block
// per entry at that leading-zero difficulty.
std::shared_ptr<Blockchain> MinedLedger(const std::string& miner, const std::vector<int64_t>& difficulties,
                                        const std::string& file = "") {
  auto ledger = testing::NewLedger(miner, file);
  for (int64_t d : difficulties) {
    ledger->SetCurrentDifficultyForTest(d);
    EXPECT_TRUE(ledger->Mining());
  }
  return ledger;
}

std::vector<std::string> TipHashes(const ChainList& chain) {
  std::vector<std::string> out;
  for (const auto& b : chain) out.push_back(b->HashStr());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ForkChoiceTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  Account alice = Account::New();
  Account bob = Account::New();
  Account carol = Account::New();
  Account other = Account::New();

  // This node (mined by alice, saving to file when one is named) with two
  // mined blocks, and a peer (mined by other) that adopted them.
  void NodeAndPeer(const std::string& file, std::shared_ptr<Blockchain>* node, std::shared_ptr<Blockchain>* peer) {
    *node = testing::NewLedger(alice.address, file);
    testing::MineBlocks(**node, 2);
    *peer = testing::NewLedger(other.address);
    ASSERT_TRUE((*peer)->ConsiderChain((*node)->GetBlocks()));
  }
};

// --- The comparison rule ---------------------------------------------------

TEST(BetterChainTest, MoreWorkWinsAndEqualWorkGoesToTheSmallerTip) {
  const std::string low(64, '1');
  const std::string high(64, 'a');
  struct Case {
    int64_t candidateWork;
    const std::string& candidateTip;
    int64_t currentWork;
    const std::string& currentTip;
    bool better;
  } cases[] = {
      {4097, high, 4096, low, true},   // more work wins whatever the tips
      {4095, low, 4096, high, false},  // less work loses whatever the tips
      {4096, low, 4096, high, true},   // equal work: smaller tip text
      {4096, high, 4096, low, false},
      {4096, low, 4096, low, false},   // an identical chain is never better
  };
  for (const auto& c : cases) {
    EXPECT_EQ(betterChain(BigInt(c.candidateWork), c.candidateTip, BigInt(c.currentWork), c.currentTip), c.better)
        << c.candidateWork << " " << c.candidateTip.substr(0, 1) << " vs " << c.currentWork << " "
        << c.currentTip.substr(0, 1);
  }
}

// --- Adoption by work --------------------------------------------------------

struct WorkCase {
  const char* name;
  std::vector<int64_t> current;    // difficulties of the current chain's blocks after genesis
  std::vector<int64_t> candidate;  // same for the candidate
  // Adopted, or (for equal work) decided by the tip hashes.
  enum { kNo, kYes, kByTip } expect;
};

class WorkTest : public ForkChoiceTest, public ::testing::WithParamInterface<WorkCase> {};

TEST_P(WorkTest, AdoptsOnlyAChainWithMoreWork) {
  const WorkCase& c = GetParam();
  auto current = MinedLedger(alice.address, c.current);
  auto candidate = MinedLedger(bob.address, c.candidate);
  const ChainList before = current->GetBlocks();
  const ChainList offered = candidate->GetBlocks();
  bool expected = c.expect == WorkCase::kYes;
  if (c.expect == WorkCase::kByTip) {
    ASSERT_EQ(chainWork(before), chainWork(offered));
    expected = offered.back()->HashStr() < before.back()->HashStr();
  }
  ScopedLogCapture log;
  EXPECT_EQ(current->ConsiderChain(offered), expected);
  if (expected) {
    EXPECT_EQ(TipHashes(current->GetBlocks()), TipHashes(offered));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{fmt::format("Zincir değiştirildi ({} blok)", offered.size())});
  } else {
    EXPECT_EQ(TipHashes(current->GetBlocks()), TipHashes(before));
    EXPECT_TRUE(log.Lines().empty()) << "a refused candidate is refused without a message";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkTest,
    ::testing::Values(
        // Below the economy fork: 4096 + 2*256 against 4096 + 5*16.
        WorkCase{"MoreBlocksButLessWork", {2, 2}, {1, 1, 1, 1, 1}, WorkCase::kNo},
        WorkCase{"FewerBlocksButMoreWork", {1, 1, 1, 1, 1}, {2, 2}, WorkCase::kYes},
        WorkCase{"OneBlockMore", {1, 1}, {1, 1, 1}, WorkCase::kYes},
        // 4096 + 256 on both sides.
        WorkCase{"EqualWorkGoesToTheSmallerTip", {2}, std::vector<int64_t>(16, 1), WorkCase::kByTip}),
    [](const ::testing::TestParamInfo<WorkCase>& info) { return std::string(info.param.name); });

TEST_F(ForkChoiceTest, InvalidOrEmptyCandidateIsRefusedWithoutAMessage) {
  auto current = MinedLedger(alice.address, {1});
  auto better = MinedLedger(bob.address, {1, 1, 1});
  ChainList broken = testing::CopyChain(better->GetBlocks());
  broken[2]->transactions[0] = testing::CopyTx(broken[2]->transactions[0]);
  broken[2]->transactions[0]->value += 1;  // a reward one unit too high
  ASSERT_TRUE(testing::Reseal(broken, 2));
  ScopedLogCapture log;
  EXPECT_FALSE(current->ConsiderChain(broken));
  EXPECT_FALSE(current->ConsiderChain({}));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(current->TipHeight(), 1);
}

TEST_F(ForkChoiceTest, TwoFreshGenesisBlocksConvergeOnTheSmallerHash) {
  auto one = testing::NewLedger(alice.address);
  auto two = testing::NewLedger(bob.address);
  const ChainList a = one->GetBlocks();
  const ChainList b = two->GetBlocks();
  ASSERT_EQ(chainWork(a), BigInt(4096));
  ASSERT_EQ(chainWork(b), BigInt(4096));
  ASSERT_NE(a[0]->HashStr(), b[0]->HashStr());
  const std::string smaller = std::min(a[0]->HashStr(), b[0]->HashStr());
  const bool oneAdopts = one->ConsiderChain(b);
  const bool twoAdopts = two->ConsiderChain(a);
  EXPECT_NE(oneAdopts, twoAdopts) << "exactly the node with the larger hash adopts";
  EXPECT_EQ(one->GetBlocks().back()->HashStr(), smaller);
  EXPECT_EQ(two->GetBlocks().back()->HashStr(), smaller);
}

TEST_F(ForkChoiceTest, IdenticalChainIsNotAdoptedAndNothingIsSaved) {
  testing::TempDir dir;
  const std::string file = dir.file("blockchain_5001.json");
  auto ledger = MinedLedger(alice.address, {1, 1}, file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string bytes = ReadFile(file);
  ScopedLogCapture log;
  EXPECT_FALSE(ledger->ConsiderChain(ledger->GetBlocks()));
  EXPECT_FALSE(ledger->ConsiderChain(testing::CopyChain(ledger->GetBlocks())));  // equal blocks, other objects
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a save renames a new file over the old one";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(file), bytes);
  EXPECT_TRUE(log.Lines().empty());
}

// --- Checkpoints bound the reorganisation ------------------------------------

struct CheckpointCase {
  const char* name;
  // Builds the candidate from the checkpointed ledger's chain (11 blocks,
  // checkpoint at height 10).
  std::function<ChainList(const ChainList& own, const std::string& miner)> build;
  bool adopted;
  bool message;  // the checkpoint refusal is logged
};

class CheckpointConflictTest : public ForkChoiceTest, public ::testing::WithParamInterface<CheckpointCase> {};

// A fresh ledger that adopted `prefix` and then mined n blocks at difficulty 1.
ChainList Extend(const ChainList& prefix, int n, const std::string& miner) {
  auto ledger = testing::NewLedger(miner);
  EXPECT_TRUE(ledger->ConsiderChain(prefix));
  testing::MineBlocks(*ledger, n);
  return ledger->GetBlocks();
}

TEST_P(CheckpointConflictTest, CandidateMustHoldTheCheckpointedBlock) {
  const CheckpointCase& c = GetParam();
  const PrivateKey authority = GeneratePrivateKey();
  auto ledger = testing::NewLedger(alice.address);
  ledger->SetCheckpointKeys(authority, authority.pub);
  testing::MineBlocks(*ledger, 10);
  auto cp = ledger->Checkpoint();
  ASSERT_TRUE(cp.has_value());
  ASSERT_EQ(cp->Height, 10);
  const ChainList own = ledger->GetBlocks();
  const ChainList candidate = c.build(own, bob.address);
  ASSERT_FALSE(candidate.empty());

  ScopedLogCapture log;
  EXPECT_EQ(ledger->ConsiderChain(candidate), c.adopted);
  const std::string refusal =
      fmt::format("Aday zincir checkpoint ile çelişiyor, reddedildi (uzunluk {})", candidate.size());
  EXPECT_EQ(log.Count(refusal), c.message ? 1u : 0u);
  EXPECT_EQ(log.Count("checkpoint ile çelişiyor"), c.message ? 1u : 0u);
  EXPECT_EQ(TipHashes(ledger->GetBlocks()), TipHashes(c.adopted ? candidate : own));
  EXPECT_EQ(ledger->Checkpoint()->BlockHash, cp->BlockHash) << "adoption keeps the checkpoint";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointConflictTest,
    ::testing::Values(
        // 4 blocks, 4096 + 3*256 of work against 4096 + 10*16.
        CheckpointCase{"ShorterThanTheCheckpoint",
                       [](const ChainList&, const std::string& miner) {
                         auto l = MinedLedger(miner, {2, 2, 2});
                         return l->GetBlocks();
                       },
                       false, true},
        // Blocks 0..9 shared, another block at height 10, 13 blocks.
        CheckpointCase{"OtherBlockAtTheCheckpointHeight",
                       [](const ChainList& own, const std::string& miner) {
                         return Extend(ChainList(own.begin(), own.begin() + 10), 3, miner);
                       },
                       false, true},
        // Conflicting but not better: refused before the checkpoint is looked at.
        CheckpointCase{"ConflictingButNotBetter",
                       [](const ChainList& own, const std::string&) { return ChainList(own.begin(), own.begin() + 6); },
                       false, false},
        CheckpointCase{"HoldsTheCheckpointedBlock",
                       [](const ChainList& own, const std::string& miner) { return Extend(own, 1, miner); }, true,
                       false}),
    [](const ::testing::TestParamInfo<CheckpointCase>& info) { return std::string(info.param.name); });

// --- Reorganisation ------------------------------------------------------------

// The node abandons two of its blocks holding three user transactions, one
// of which the new chain holds too: the other two return to the pool behind
// the transaction already waiting there; block rewards do not return.
TEST_F(ForkChoiceTest, ReorganisationReturnsAbandonedTransactionsToThePool) {
  testing::TempDir dir;
  const std::string file = dir.file("blockchain_5001.json");
  std::shared_ptr<Blockchain> node, peer;
  ASSERT_NO_FATAL_FAILURE(NodeAndPeer(file, &node, &peer));

  const TxArgs tx1 = Signed(alice, bob.address, 1 * V);
  const TxArgs tx2 = Signed(alice, carol.address, 2 * V, 700);
  const TxArgs tx3 = Signed(alice, bob.address, 3 * V, 100);
  ASSERT_TRUE(node->AddTypedTransaction(tx1));
  ASSERT_TRUE(node->AddTypedTransaction(tx2));
  testing::MineBlocks(*node, 1);
  ASSERT_TRUE(node->AddTypedTransaction(tx3));
  testing::MineBlocks(*node, 1);
  const TxArgs waiting = Signed(alice, carol.address, 4 * V);
  ASSERT_TRUE(node->AddTypedTransaction(waiting));

  ASSERT_TRUE(peer->AddTypedTransaction(tx1));
  testing::MineBlocks(*peer, 3);
  const ChainList better = peer->GetBlocks();
  ASSERT_EQ(better.size(), 6u);

  ScopedLogCapture log;
  ASSERT_TRUE(node->ConsiderChain(better));
  EXPECT_EQ(TipHashes(node->GetBlocks()), TipHashes(better));
  EXPECT_EQ(PoolHashes(*node), (std::vector<std::string>{HashOf(waiting), HashOf(tx2), HashOf(tx3)}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Reorg: terk edilen fork'tan 2 işlem havuza geri alındı",
                                                   "Zincir değiştirildi (6 blok)"}));
  // The seen set is the new chain (five rewards and tx1) and the pool.
  EXPECT_EQ(node->SeenCountForTest(), 6u + 3u);
  EXPECT_FALSE(node->AddTypedTransaction(tx3)) << "a returned transaction is known again";
  // The adopted chain was saved.
  auto reloaded = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  EXPECT_EQ(TipHashes(reloaded->GetBlocks()), TipHashes(better));
}

// A transaction pooled here that the adopted chain holds leaves the pool, and
// stays known: the replay set holds it once, from the new chain.
TEST_F(ForkChoiceTest, ReorganisationDropsPooledTransactionsTheNewChainHolds) {
  std::shared_ptr<Blockchain> node, peer;
  ASSERT_NO_FATAL_FAILURE(NodeAndPeer("", &node, &peer));
  testing::MineBlocks(*node, 1);  // our own third block: the chains part here
  const TxArgs both = Signed(alice, bob.address, 1 * V);
  ASSERT_TRUE(node->AddTypedTransaction(both));
  ASSERT_TRUE(peer->AddTypedTransaction(both));
  testing::MineBlocks(*peer, 2);
  const ChainList better = peer->GetBlocks();
  ASSERT_EQ(better.size(), 5u);

  ASSERT_TRUE(node->ConsiderChain(better));
  const ChainList now = node->GetBlocks();
  EXPECT_EQ(TipHashes(now), TipHashes(better));
  EXPECT_TRUE(PoolHashes(*node).empty()) << "the new chain holds the pooled payment";
  size_t inChain = 0;
  for (const auto& b : now) inChain += b->Transactions().size();
  EXPECT_EQ(node->SeenCountForTest(), inChain);
  EXPECT_EQ(node->AddTypedTransaction(both).reason(), TxRefusal::kReplay);
  for (const Account* a : {&alice, &bob, &other})
    EXPECT_EQ(node->CalculateTotalAmount(a->address), BalanceIndex::Walk(now, a->address));
}

// A chain that holds ours and more is applied block by block. The outcome must
// be the one adopting it whole gives: the pooled transaction the new blocks
// hold leaves the pool, the one they make unaffordable is dropped (and is
// not remembered as seen), balances and the replay set follow the new chain,
// and the file holds it.
TEST_F(ForkChoiceTest, ExtendingChainEndsAsAdoptingItWhole) {
  testing::TempDir dir;
  const std::string file = dir.file("blockchain_5001.json");
  std::shared_ptr<Blockchain> node, peer;
  ASSERT_NO_FATAL_FAILURE(NodeAndPeer(file, &node, &peer));

  const int64_t aliceHas = node->CalculateTotalAmount(alice.address);
  ASSERT_GT(aliceHas, 4 * V);
  const TxArgs shared = Signed(alice, bob.address, 1 * V);
  const TxArgs spendsMost = Signed(alice, bob.address, aliceHas - 2 * V);
  const TxArgs nowTooMuch = Signed(alice, carol.address, 2 * V);
  ASSERT_TRUE(node->AddTypedTransaction(shared));
  ASSERT_TRUE(node->AddTypedTransaction(nowTooMuch));
  ASSERT_TRUE(peer->AddTypedTransaction(shared));
  ASSERT_TRUE(peer->AddTypedTransaction(spendsMost));
  testing::MineBlocks(*peer, 2);
  const ChainList longer = peer->GetBlocks();
  ASSERT_EQ(longer.size(), 5u);

  ScopedLogCapture log;
  ASSERT_TRUE(node->ConsiderChain(longer));
  const ChainList now = node->GetBlocks();
  EXPECT_EQ(TipHashes(now), TipHashes(longer));
  EXPECT_TRUE(PoolHashes(*node).empty());
  EXPECT_TRUE(log.Contains("Zincir değiştirildi (5 blok)"));
  EXPECT_FALSE(log.Contains("Reorg")) << "nothing of the old chain was abandoned";
  for (const Account* a : {&alice, &bob, &carol, &other})
    EXPECT_EQ(node->CalculateTotalAmount(a->address), BalanceIndex::Walk(now, a->address));
  size_t inChain = 0;
  for (const auto& b : now) inChain += b->Transactions().size();
  EXPECT_EQ(node->SeenCountForTest(), inChain);
  EXPECT_EQ(node->AddTypedTransaction(shared).reason(), TxRefusal::kReplay);
  EXPECT_EQ(node->AddTypedTransaction(nowTooMuch).reason(), TxRefusal::kNotEnoughBalance)
      << "the dropped transaction is judged afresh, not as a replay";
  EXPECT_EQ(node->CurrentDifficultyForTest(), syncDifficultyFromChain(now));

  auto reloaded = Blockchain::NewBlockchainWithPersistence(alice.address, 5001, file);
  EXPECT_EQ(TipHashes(reloaded->GetBlocks()), TipHashes(longer));
}

// --- Conflict resolution against peers on 127.0.0.1 --------------------------

enum class Peer { NotFound, Closed, Unreadable, EmptyChain, Worse, Identical, Better, Best };

struct ResolveCase {
  const char* name;
  std::vector<Peer> peers;
  bool replaced;
  Peer endsWith;  // Identical: the node keeps its own chain
};

class ResolveTest : public ForkChoiceTest, public ::testing::WithParamInterface<ResolveCase> {};

// The node holds 3 blocks (4096 + 2*16). Worse: 2 blocks; Better: 4 blocks
// at difficulty 1; Best: 3 blocks at difficulty 2. Each peer logs at most
// the lines of its kind, in peer order; "zincir korundu" ends a pass that
// adopted nothing.
TEST_P(ResolveTest, PeersAreJudgedInTurn) {
  const ResolveCase& c = GetParam();
  auto node = MinedLedger(alice.address, {1, 1});
  std::map<Peer, std::shared_ptr<Blockchain>> chains = {
      {Peer::Identical, node},
      {Peer::Worse, MinedLedger(bob.address, {1})},
      {Peer::Better, MinedLedger(bob.address, {1, 1, 1})},
      {Peer::Best, MinedLedger(carol.address, {2, 2})},
  };
  std::vector<std::unique_ptr<testing::LoopbackPeer>> servers;
  std::vector<std::string> addresses;
  std::vector<std::string> expected;  // line prefixes
  for (Peer kind : c.peers) {
    if (kind == Peer::Closed) {
      addresses.push_back(testing::ClosedLoopbackAddress());
      expected.push_back("UYARI: " + Quote(addresses.back()) + " zinciri alınamadı: ");
      continue;
    }
    auto server = std::make_unique<testing::LoopbackPeer>();
    ASSERT_TRUE(server->listening());
    addresses.push_back(server->Address());
    if (kind == Peer::Unreadable) {
      server->On("/chain", [](const HttpRequest&) { return testing::TextAnswer(200, "not a chain"); });
      expected.push_back("UYARI: " + Quote(addresses.back()) + " zinciri çözümlenemedi: ");
    } else if (kind == Peer::EmptyChain) {
      server->On("/chain", [](const HttpRequest&) { return testing::TextAnswer(200, "{\"chain\":[]}"); });
    } else if (chains.count(kind)) {
      server->ServeLedger(chains[kind]);
    }
    servers.push_back(std::move(server));
  }
  // The lines of adoption follow the pass: each better chain logs its length.
  BigInt best = chainWork(node->GetBlocks());
  for (Peer kind : c.peers) {
    if (kind != Peer::Better && kind != Peer::Best) continue;
    const ChainList peerChain = chains[kind]->GetBlocks();
    if (chainWork(peerChain) > best) {
      best = chainWork(peerChain);
      expected.push_back(fmt::format("Zincir değiştirildi ({} blok)", peerChain.size()));
    }
  }
  if (!c.replaced) expected.push_back("Resolve conflicts: zincir korundu");
  const std::string endTip = chains[c.endsWith]->GetBlocks().back()->HashStr();

  ChainSync nodeSync(node, std::make_shared<testing::StaticPeers>(addresses), testing::ClientRequester());
  ScopedLogCapture log;
  EXPECT_EQ(nodeSync.ResolveConflicts(), c.replaced);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << "line " << i << ": " << lines[i];
  EXPECT_EQ(node->GetBlocks().back()->HashStr(), endTip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTest,
    ::testing::Values(ResolveCase{"NotFoundPeerIsSkippedSilently", {Peer::NotFound}, false, Peer::Identical},
                      ResolveCase{"NothingAdoptedLogsOnceAtTheEnd",
                                  {Peer::NotFound, Peer::Worse, Peer::Identical, Peer::EmptyChain},
                                  false,
                                  Peer::Identical},
                      ResolveCase{"UnreachablePeerIsLoggedAndSkipped", {Peer::Closed, Peer::Better}, true, Peer::Better},
                      ResolveCase{"UnreadableChainIsLoggedAndSkipped", {Peer::Unreadable}, false, Peer::Identical},
                      ResolveCase{"BetterPeerChainIsAdopted", {Peer::Better}, true, Peer::Better},
                      ResolveCase{"EachPeerIsJudgedAgainstTheChainLeftByTheOthers",
                                  {Peer::Better, Peer::Best, Peer::Worse},
                                  true,
                                  Peer::Best},
                      ResolveCase{"LaterWorsePeerKeepsTheBest", {Peer::Best, Peer::Better}, true, Peer::Best}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

// Two fresh nodes that know each other end on the same genesis block, the
// one with the smaller hash, after each resolves its conflicts over HTTP.
TEST_F(ForkChoiceTest, TwoFreshNodesConvergeOverHttp) {
  auto one = testing::NewLedger(alice.address);
  auto two = testing::NewLedger(bob.address);
  const std::string smaller = std::min(one->GetBlocks()[0]->HashStr(), two->GetBlocks()[0]->HashStr());
  testing::LoopbackPeer serveOne, serveTwo;
  ASSERT_TRUE(serveOne.listening() && serveTwo.listening());
  serveOne.ServeLedger(one);
  serveTwo.ServeLedger(two);
  ChainSync oneSync(one, std::make_shared<testing::StaticPeers>(std::vector<std::string>{serveTwo.Address()}),
                    testing::ClientRequester());
  ChainSync twoSync(two, std::make_shared<testing::StaticPeers>(std::vector<std::string>{serveOne.Address()}),
                    testing::ClientRequester());
  const bool a = oneSync.ResolveConflicts();
  const bool b = twoSync.ResolveConflicts();
  EXPECT_NE(a, b);
  EXPECT_EQ(one->GetBlocks().back()->HashStr(), smaller);
  EXPECT_EQ(two->GetBlocks().back()->HashStr(), smaller);
  EXPECT_EQ(serveOne.Requests("/checkpoint") + serveTwo.Requests("/checkpoint"), 0)
      << "no checkpoint key: nothing is fetched";
}

// Candidates offered at once from many threads are judged one at a time on
// the chain of that moment: the ledger ends on the best of them whatever the
// order, while readers run alongside.
TEST_F(ForkChoiceTest, ConcurrentCandidatesEndOnTheBest) {
  auto node = MinedLedger(alice.address, {1});
  std::vector<ChainList> candidates;
  for (int n = 2; n <= 7; ++n) candidates.push_back(MinedLedger(bob.address, std::vector<int64_t>(n, 1))->GetBlocks());
  const ChainList best = candidates.back();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)node->ChainJSON();
      (void)node->TransactionPool();
      (void)node->StatsForUI(alice.address);
    }
  });
  std::vector<std::thread> offers;
  for (size_t i = 0; i < candidates.size(); ++i) {
    offers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) node->ConsiderChain(candidates[(i + round) % candidates.size()]);
    });
  }
  for (auto& t : offers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(TipHashes(node->GetBlocks()), TipHashes(best));
}

}  // namespace
}  // namespace varnak
