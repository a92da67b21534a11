// The pool on disk: the journal file itself (appends, group syncs, a torn
// tail, rewriting), and the ledger's pool surviving a restart through it.
#include "ledger/pool_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ledger_fixture.h"

namespace varnak {
namespace {

namespace fs = std::filesystem;
using testing::Account;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Reload(const std::string& path) {
  PoolJournal again(path);
  std::vector<std::string> records;
  EXPECT_TRUE(again.Load(&records).ok());
  return records;
}

class PoolJournalTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.file("blockchain_5001.json.pool");
};

TEST_F(PoolJournalTest, RecordsComeBackInOrderAfterTheirSync) {
  PoolJournal j(path);
  std::vector<std::string> none;
  ASSERT_TRUE(j.Load(&none).ok());  // no file yet: an empty journal
  EXPECT_TRUE(none.empty());
  uint64_t t1 = 0, t2 = 0, t3 = 0;
  ASSERT_TRUE(j.Append("{\"a\":1}", &t1).ok());
  ASSERT_TRUE(j.Append("{\"b\":2}", &t2).ok());
  ASSERT_TRUE(j.Append("{\"c\":3}", &t3).ok());
  EXPECT_LT(t1, t2);
  EXPECT_LT(t2, t3);
  ASSERT_TRUE(j.Sync(t3).ok());
  ASSERT_TRUE(j.Sync(t1).ok());  // an older ticket is already covered
  EXPECT_EQ(Slurp(path), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  EXPECT_EQ(Reload(path), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
}

// A crash in the middle of an append leaves a record without its line end:
// it is cut off, and the next append starts where it began.
TEST_F(PoolJournalTest, ATornTailIsCutAndTheNextRecordTakesItsPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
    uint64_t cut;
  };
  const std::vector<Case> cases = {
      {"torn last record", "{\"a\":1}\n{\"b\":2}\n{\"c\"", {"{\"a\":1}", "{\"b\":2}"}, 4},
      {"only a torn record", "{\"a\"", {}, 4},
      {"complete", "{\"a\":1}\n", {"{\"a\":1}"}, 0},
      {"empty", "", {}, 0},
  };
  for (const auto& c : cases) {
    Spit(path, c.text);
    PoolJournal j(path);
    std::vector<std::string> records;
    uint64_t cut = 99;
    ASSERT_TRUE(j.Load(&records, &cut).ok()) << c.name;
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
    uint64_t t = 0;
    ASSERT_TRUE(j.Append("{\"n\":9}", &t).ok()) << c.name;
    ASSERT_TRUE(j.Sync(t).ok()) << c.name;
    std::vector<std::string> want = c.records;
    want.push_back("{\"n\":9}");
    EXPECT_EQ(Reload(path), want) << c.name;
  }
}

TEST_F(PoolJournalTest, RewriteReplacesEverythingAndCoversEarlierTickets) {
  PoolJournal j(path);
  std::vector<std::string> none;
  ASSERT_TRUE(j.Load(&none).ok());
  uint64_t t1 = 0, t2 = 0;
  ASSERT_TRUE(j.Append("{\"old\":1}", &t1).ok());
  ASSERT_TRUE(j.Append("{\"old\":2}", &t2).ok());
  ASSERT_TRUE(j.Rewrite({"{\"kept\":2}"}).ok());
  ASSERT_TRUE(j.Sync(t2).ok());
  EXPECT_EQ(Slurp(path), "{\"kept\":2}\n");
  uint64_t t3 = 0;
  ASSERT_TRUE(j.Append("{\"new\":3}", &t3).ok());
  ASSERT_TRUE(j.Sync(t3).ok());
  EXPECT_EQ(Reload(path), (std::vector<std::string>{"{\"kept\":2}", "{\"new\":3}"}));
  ASSERT_TRUE(j.Rewrite({}).ok());
  EXPECT_EQ(Slurp(path), "");
  EXPECT_EQ(j.SizeForTest(), 0u);
  // Nothing but the journal: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Many admissions at once: each thread's records keep their order, none is
// lost or torn, and every Sync returns only once its record is written.
TEST_F(PoolJournalTest, ConcurrentAppendsAndSyncsKeepEveryRecord) {
  PoolJournal j(path);
  std::vector<std::string> none;
  ASSERT_TRUE(j.Load(&none).ok());
  constexpr int kThreads = 6;
  constexpr int kEach = 60;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t ticket = 0;
        if (!j.Append("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}", &ticket).ok() ||
            !j.Sync(ticket).ok())
          failures.fetch_add(1);
        if (i == kEach / 2 && t == 0 && !j.Rewrite({}).ok()) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Thread 0 emptied the journal once, after its record 30: what came after
  // is all there, each thread's records in order and to its last one (a
  // thread that finished before the rewrite has none left).
  std::vector<int> first(kThreads, -1);
  std::vector<int> next(kThreads, -1);
  for (const auto& r : Reload(path)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(r.c_str(), "{\"t\":%d,\"i\":%d}", &t, &i), 2) << r;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    if (first[t] < 0) {
      first[t] = i;
    } else {
      EXPECT_EQ(i, next[t]) << "thread " << t;
    }
    next[t] = i + 1;
  }
  EXPECT_EQ(first[0], kEach / 2 + 1);
  for (int t = 0; t < kThreads; ++t) {
    if (first[t] >= 0) {
      EXPECT_EQ(next[t], kEach) << "thread " << t;
    }
  }
}

// ---------------------------------------------------------------------------
// The ledger's pool across restarts.

class PoolRestoreTest : public ::testing::Test {
 protected:
  testing::ForkHeights forks{1000, 1000};
  testing::TempDir dir;
  std::string file = dir.file("blockchain_5001.json");
  std::string journal = file + ".pool";
  Account alice = Account::New();
  Account bob = Account::New();

  std::shared_ptr<Blockchain> Restart() {
    auto bc = testing::NewLedger(alice.address, file);
    bc->RestorePool();
    return bc;
  }
  static std::vector<std::string> PoolHashes(Blockchain& bc) {
    std::vector<std::string> out;
    if (auto pool = bc.TransactionPool())
      for (const auto& t : *pool) out.push_back(t->HashStr());
    return out;
  }
};

TEST_F(PoolRestoreTest, ARestartKeepsThePoolInOrder) {
  std::vector<std::string> before;
  {
    auto bc = testing::NewLedger(alice.address, file);
    testing::MineBlocks(*bc, 1);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(bc->AddTypedTransaction(testing::Signed(alice, bob.address, i * 100, 1)));
    before = PoolHashes(*bc);
    ASSERT_EQ(before.size(), 3u);
  }  // no clean stop: the journal is all there is
  ScopedLogCapture log;
  auto bc = Restart();
  EXPECT_EQ(PoolHashes(*bc), before);
  EXPECT_TRUE(log.Contains("Havuz günlüğünden 3 işlem geri yüklendi (0 zaten zincirde, 0 elendi)"));
  // The restored pool is the pool: it is mined, and then gone from the journal.
  EXPECT_EQ(bc->SeenCountForTest(), 4u);  // the reward and the three payments
  testing::MineBlocks(*bc, 1);
  EXPECT_EQ(bc->GetBlocks().back()->Transactions().size(), 4u);
  EXPECT_EQ(Slurp(journal), "");
  auto again = Restart();
  EXPECT_TRUE(PoolHashes(*again).empty());
}

// A block whose save failed holds transactions no saved block holds: the
// journal keeps them until a save succeeds, so a restart brings them back.
TEST_F(PoolRestoreTest, TransactionsOfAnUnsavedBlockStayInTheJournal) {
  std::vector<std::string> paid;
  {
    auto bc = testing::NewLedger(alice.address, file);
    testing::MineBlocks(*bc, 1);
    ASSERT_TRUE(bc->AddTypedTransaction(testing::Signed(alice, bob.address, 700, 1)));
    paid = PoolHashes(*bc);
    fs::remove(file + ".append");
    fs::create_directory(file + ".append");  // the chain file's append cannot start
    ScopedLogCapture log;
    bc->SetCurrentDifficultyForTest(1);
    EXPECT_FALSE(bc->Mining());
    EXPECT_TRUE(log.Contains("HATA: zincir diske yazılamadı"));
    EXPECT_TRUE(PoolHashes(*bc).empty());  // the block in memory took it
  }
  fs::remove(file + ".append");
  auto bc = Restart();
  EXPECT_EQ(bc->TipHeight(), 1);  // the unsaved block is gone with the process
  EXPECT_EQ(PoolHashes(*bc), paid);
}

// What the journal holds is admitted again against the loaded chain: a
// transaction that no longer passes is dropped with the re-filtering line,
// one already in the chain is not waiting any more, and a record that cannot
// be read is skipped with a warning.
TEST_F(PoolRestoreTest, WhatNoLongerPassesIsDroppedWithItsLine) {
  TransactionPtr poor;
  TransactionPtr mined;
  TransactionPtr good;
  {
    auto bc = testing::NewLedger(alice.address, file);
    testing::MineBlocks(*bc, 1);
    ASSERT_TRUE(bc->AddTypedTransaction(testing::Signed(alice, bob.address, 300, 1)));
    mined = bc->TransactionPool()->back();
    testing::MineBlocks(*bc, 1);
    ASSERT_TRUE(bc->AddTypedTransaction(testing::Signed(alice, bob.address, 400, 1)));
    good = bc->TransactionPool()->back();
  }
  // bob's 300 units cannot pay 5,000 (he holds them, confirmed, but not more).
  poor = testing::Signed(bob, alice.address, 5000, 1).Record();
  Spit(journal, mined->MarshalJSON() + "\n" + "not a record\n" + poor->MarshalJSON() + "\n" + good->MarshalJSON() +
                    "\n" + "{\"sender_blockchain");
  ScopedLogCapture log;
  auto bc = Restart();
  EXPECT_EQ(PoolHashes(*bc), std::vector<std::string>{good->HashStr()});
  EXPECT_TRUE(log.Contains("Havuzdan elendi (yetersiz bakiye): " + bob.address + " -> " + alice.address +
                           " (0.00005 VARNAK)"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("UYARI: havuz günlüğünde okunamayan kayıt atlandı"));
  EXPECT_TRUE(log.Contains("UYARI: havuz günlüğünün yarım kalan son kaydı kesildi (19 bayt)"));
  EXPECT_TRUE(log.Contains("Havuz günlüğünden 1 işlem geri yüklendi (1 zaten zincirde, 2 elendi)"));
  // The journal now holds exactly the pool.
  EXPECT_EQ(Slurp(journal), good->MarshalJSON() + "\n");
}

}  // namespace
}  // namespace varnak
