// The balance index equals the walk over the whole chain after any sequence
// of appends, reorganisations and rebuilds, including sums beyond 64 bits;
// and every view it published keeps the balances of its moment, whatever
// changed after (the shards they share are copied on write).
#include "ledger/balance_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "core/mutex.h"

namespace varnak {
namespace {

const std::vector<std::string> kAddresses = {"THE BLOCKCHAIN", "alice", "bob", "carol", "dave", "erin"};

BlockPtr RandomBlock(std::mt19937_64& rnd) {
  std::vector<TransactionPtr> txs;
  const int n = static_cast<int>(rnd() % 5);
  for (int i = 0; i < n; ++i) {
    auto t = std::make_shared<Transaction>();
    t->senderBlockchainAddress = kAddresses[rnd() % kAddresses.size()];
    t->recipientBlockchainAddress = kAddresses[rnd() % kAddresses.size()];
    // Mostly small amounts; now and then one near the 64-bit limit, so sums
    // leave the 64-bit range and must saturate only when read.
    t->value = rnd() % 8 == 0 ? INT64_MAX - static_cast<int64_t>(rnd() % 3) : static_cast<int64_t>(rnd() % 1000);
    t->fee = rnd() % 8 == 0 ? INT64_MAX / 2 : static_cast<int64_t>(rnd() % 10);
    txs.push_back(t);
  }
  return Block::NewBlock(0, Hash32{}, txs, true, 1, 0);
}

template <typename Balances>
void ExpectMatchesWalk(const Balances& index, const ChainList& chain) {
  for (const auto& a : kAddresses) EXPECT_EQ(index.Balance(a), BalanceIndex::Walk(chain, a)) << a;
  EXPECT_EQ(index.Balance("nobody"), 0);
}

TEST(BalanceIndex, FollowsAppendsAndReorganisations) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rnd(seed);
    ChainList chain;
    BalanceIndex index;
    // Views taken along the way, each with the chain of its moment.
    std::vector<std::pair<std::shared_ptr<const BalanceIndex::View>, ChainList>> views;
    for (int step = 0; step < 60; ++step) {
      if (!chain.empty() && rnd() % 4 == 0) {
        // A reorganisation: back to a fork point, then another branch; the
        // ledger indexes the adopted chain anew.
        const size_t back = 1 + rnd() % std::min<size_t>(chain.size(), 6);
        chain.resize(chain.size() - back);
        const size_t forward = rnd() % 8;
        for (size_t i = 0; i < forward; ++i) chain.push_back(RandomBlock(rnd));
        index.Rebuild(chain);
      } else {
        chain.push_back(RandomBlock(rnd));
        index.Apply(*chain.back());
      }
      ExpectMatchesWalk(index, chain);
      if (rnd() % 3 == 0) {
        auto view = index.Publish();
        EXPECT_EQ(index.Publish(), view) << "no change since: the same view";
        views.emplace_back(std::move(view), chain);
      }
      for (const auto& [view, then] : views) ExpectMatchesWalk(*view, then);
    }
  }
}

// Views read on other threads while the index goes on changing, as the
// "/amount" answers read the tip's view while the ledger appends. Readers let
// their views go whenever they are done, so the index also meets shards whose
// last view was dropped on another thread. Every read gives the balances of
// its view's moment; ThreadSanitizer (scripts/tsan) judges the accesses.
TEST(BalanceIndex, ViewsAreReadOnOtherThreadsWhileTheIndexChanges) {
  struct Handed {
    std::shared_ptr<const BalanceIndex::View> view;
    std::map<std::string, int64_t> expected;  // the walk of the chain of its moment
  };
  struct Exchange {
    Mutex mu;
    std::shared_ptr<const Handed> latest GUARDED_BY(mu);
    bool done GUARDED_BY(mu) = false;
  } exchange;
  std::atomic<int> checked{0};
  auto reader = [&] {
    for (;;) {
      std::shared_ptr<const Handed> h;
      {
        MutexLock lock(&exchange.mu);
        if (exchange.done) return;
        h = std::move(exchange.latest);
      }
      if (!h) {
        std::this_thread::yield();
        continue;
      }
      for (const auto& [address, balance] : h->expected) EXPECT_EQ(h->view->Balance(address), balance) << address;
      checked.fetch_add(1);
      // h, the view's last holder now and then, goes here, on this thread.
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);

  std::mt19937_64 rnd(7);
  ChainList chain;
  BalanceIndex index;
  for (int step = 0; step < 300; ++step) {
    if (chain.size() > 4 && rnd() % 16 == 0) {
      chain.resize(chain.size() - 2);
      index.Rebuild(chain);
    }
    chain.push_back(RandomBlock(rnd));
    index.Apply(*chain.back());
    auto h = std::make_shared<Handed>();
    h->view = index.Publish();
    for (const auto& a : kAddresses) h->expected[a] = BalanceIndex::Walk(chain, a);
    MutexLock lock(&exchange.mu);
    exchange.latest = std::move(h);
  }
  // A reader that was slow to start gets one view at least (bounded wait).
  for (int i = 0; i < 2000 && checked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    MutexLock lock(&exchange.mu);
    exchange.done = true;
  }
  for (auto& t : readers) t.join();
  EXPECT_GT(checked.load(), 0) << "no view was read on another thread";
}

TEST(BalanceIndex, SaturatesOnlyTheResult) {
  struct Case {
    BalanceIndex::Wide in;
    int64_t out;
  };
  const BalanceIndex::Wide big = static_cast<BalanceIndex::Wide>(INT64_MAX);
  const Case cases[] = {{0, 0}, {-5, -5}, {big, INT64_MAX}, {big + 1, INT64_MAX}, {-big - 1, INT64_MIN},
                        {-big - 2, INT64_MIN}, {big * 3, INT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(BalanceIndex::Saturate(c.in), c.out);
}

}  // namespace
}  // namespace varnak
