// The address index equals a walk over the whole chain after any sequence of
// appends, reorganisations and rebuilds: every address's places in chain
// order, every page of its history (from any cursor), every transaction and
// block found by its hash and every block by its height; and every view it
// published keeps the index of its moment, whatever changed after.
#include "ledger/address_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "core/mutex.h"

#include "ledger/economy.h"
#include "ledger/game.h"

namespace varnak {
namespace {

using Place = AddressIndex::Place;

const std::vector<std::string> kAddresses = {"alice", "bob", "carol", "dave", "erin"};
const std::vector<std::string> kCells = {"8928308280fffff", "8928308280bffff", "89283082807ffff"};

class ChainMaker {
 public:
  explicit ChainMaker(uint64_t seed) : rnd_(seed) {}

  BlockPtr Next(const ChainList& chain) {
    std::vector<TransactionPtr> txs;
    txs.push_back(tx(std::string(BLOCK_REWARD_SENDER), pick(), "", ""));
    // Now and then a block wider than a list's chunk, all from one sender,
    // so that lists seal chunks.
    const bool wide = rnd_() % 10 == 0;
    const int n = wide ? static_cast<int>(AddressIndex::kOrdinalChunk) + 100 : static_cast<int>(rnd_() % 5);
    for (int i = 0; i < n; ++i) {
      if (wide) {
        txs.push_back(tx(kAddresses[0], pick(), "", ""));
        continue;
      }
      if (rnd_() % 6 == 0) {
        const std::string type(rnd_() % 2 ? TX_TYPE_CLAIM_HEX : TX_TYPE_TRANSFER_HEX);
        txs.push_back(tx(pick(), pick(), type, "{\"h3\":\"" + kCells[rnd_() % kCells.size()] + "\"}"));
      } else {
        txs.push_back(tx(pick(), pick(), "", ""));
      }
    }
    const Hash32 prev = chain.empty() ? ZeroBlockHash() : chain.back()->Hash();
    auto b = Block::NewBlock(static_cast<int64_t>(rnd_()), prev, txs, true, 1, 0);
    return b;
  }

 private:
  std::string pick() { return kAddresses[rnd_() % kAddresses.size()]; }
  TransactionPtr tx(std::string from, std::string to, std::string type, std::string payload) {
    auto t = std::make_shared<Transaction>();
    t->senderBlockchainAddress = std::move(from);
    t->recipientBlockchainAddress = std::move(to);
    t->value = static_cast<int64_t>(rnd_() % 1000);
    t->timestamp = ++clock_;  // every transaction distinct
    t->MutableTxType() = std::move(type);
    t->MutablePayload() = std::move(payload);
    return t;
  }

  std::mt19937_64 rnd_;
  int64_t clock_ = 0;
};

// What the index must say, by walking the chain.
std::map<std::string, std::vector<Place>> Walk(const ChainList& chain) {
  std::map<std::string, std::vector<Place>> out;
  for (size_t h = 0; h < chain.size(); ++h) {
    const auto& txs = chain[h]->Transactions();
    for (size_t i = 0; i < txs.size(); ++i) {
      const Place p{static_cast<uint32_t>(h), static_cast<uint32_t>(i)};
      const Transaction& t = *txs[i];
      if (t.Sender() != BLOCK_REWARD_SENDER) out[std::string(t.Sender())].push_back(p);
      if (t.Recipient() != t.Sender()) out[std::string(t.Recipient())].push_back(p);
      if (auto cell = parseLandPayload(t.Payload())) out[AddressIndex::LandKey(*cell)].push_back(p);
    }
  }
  return out;
}

// Every page from `before` on, newest first, in pages of `limit`.
std::vector<Place> AllPages(const AddressIndex::View& view, const std::string& key, std::optional<Place> before,
                            size_t limit) {
  std::vector<Place> all;
  for (int pages = 0; pages < 10000; ++pages) {
    bool more = false;
    auto page = view.History(key, before, limit, &more);
    EXPECT_LE(page.size(), limit);
    all.insert(all.end(), page.begin(), page.end());
    if (!more) break;
    EXPECT_EQ(page.size(), limit) << "a page short of the limit while older ones remain";
    before = page.back();
  }
  return all;
}

void ExpectMatchesWalk(const AddressIndex::View& view, const ChainList& chain, std::mt19937_64& rnd) {
  ASSERT_EQ(view.Blocks(), static_cast<int64_t>(chain.size()));
  EXPECT_EQ(view.BlockAt(-1), nullptr);
  EXPECT_EQ(view.BlockAt(view.Blocks()), nullptr);
  for (size_t h = 0; h < chain.size(); ++h) {
    ASSERT_EQ(view.BlockAt(static_cast<int64_t>(h)), chain[h]);
    EXPECT_EQ(view.BlockHash(static_cast<int64_t>(h)), chain[h]->Hash());
    EXPECT_EQ(view.HeightOf(chain[h]->Hash()), static_cast<int64_t>(h));
    const auto& txs = chain[h]->Transactions();
    // Every transaction of short blocks, a sample of long ones.
    for (size_t i = 0; i < txs.size(); i += txs.size() > 10 ? 97 : 1) {
      const auto place = view.Find(txs[i]->Hash());
      ASSERT_TRUE(place.has_value());
      EXPECT_EQ(*place, (Place{static_cast<uint32_t>(h), static_cast<uint32_t>(i)}));
      EXPECT_EQ(view.TxAt(*place), txs[i]);
    }
  }
  Hash32 absent{};
  absent[0] = 0xab;
  EXPECT_FALSE(view.HeightOf(absent).has_value());
  EXPECT_FALSE(view.Find(absent).has_value());

  const auto expected = Walk(chain);
  std::vector<std::string> keys = kAddresses;
  for (const auto& c : kCells) keys.push_back(AddressIndex::LandKey(c));
  keys.push_back("nobody");
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto it = expected.find(key);
    const std::vector<Place> places = it == expected.end() ? std::vector<Place>{} : it->second;
    EXPECT_EQ(view.Count(key), places.size());
    const std::vector<Place> newestFirst(places.rbegin(), places.rend());
    const size_t limit = 1 + rnd() % 40;
    EXPECT_EQ(AllPages(view, key, std::nullopt, limit), newestFirst);
    // From a cursor anywhere, even one that is not a place of this key.
    const Place cursor{static_cast<uint32_t>(rnd() % (chain.size() + 1)), static_cast<uint32_t>(rnd() % 4)};
    std::vector<Place> older;
    for (const Place& p : newestFirst)
      if (p < cursor) older.push_back(p);
    EXPECT_EQ(AllPages(view, key, cursor, limit), older);
  }
}

TEST(AddressIndex, FollowsAppendsAndReorganisations) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rnd(seed);
    ChainMaker maker(seed);
    ChainList chain;
    AddressIndex index;
    // Views taken along the way, each with the chain of its moment.
    std::vector<std::pair<std::shared_ptr<const AddressIndex::View>, ChainList>> views;
    for (int step = 0; step < 40; ++step) {
      if (chain.size() > 1 && rnd() % 4 == 0) {
        // A reorganisation: back to a fork point, then another branch; the
        // ledger indexes the adopted chain anew.
        const size_t back = 1 + rnd() % std::min<size_t>(chain.size() - 1, 6);
        chain.resize(chain.size() - back);
        const size_t forward = rnd() % 8;
        for (size_t i = 0; i < forward; ++i) chain.push_back(maker.Next(chain));
        // As after a reorganisation (hashes computed by the index), or as at
        // start-up (the loader's hashes, in chain order).
        if (rnd() % 2 == 0) {
          index.Rebuild(chain);
        } else {
          std::vector<Hash32> hashes;
          for (const auto& b : chain)
            for (const auto& t : b->Transactions()) hashes.push_back(t->Hash());
          index.Rebuild(chain, &hashes);
        }
      } else {
        chain.push_back(maker.Next(chain));
        index.Apply(chain.back());
      }
      auto view = index.Publish();
      EXPECT_EQ(index.Publish(), view) << "no change since: the same view";
      ExpectMatchesWalk(*view, chain, rnd);
      if (rnd() % 3 == 0) views.emplace_back(std::move(view), chain);
    }
    for (const auto& [view, then] : views) ExpectMatchesWalk(*view, then, rnd);
  }
}

// Views read on other threads while the index goes on changing, as the
// explorer's answers read the tip's view while the ledger appends. Readers
// let their views go whenever they are done, so the index also meets pieces
// whose last view was dropped on another thread. Every read gives the index
// of its view's moment; ThreadSanitizer (scripts/tsan) judges the accesses.
TEST(AddressIndex, ViewsAreReadOnOtherThreadsWhileTheIndexChanges) {
  struct Handed {
    std::shared_ptr<const AddressIndex::View> view;
    std::map<std::string, std::vector<Place>> expected;  // the walk of the chain of its moment
    BlockPtr tip;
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
      const AddressIndex::View& view = *h->view;
      ASSERT_EQ(view.BlockAt(view.Blocks() - 1), h->tip);
      for (const auto& t : h->tip->Transactions()) EXPECT_TRUE(view.Find(t->Hash()).has_value());
      for (const auto& [key, places] : h->expected) {
        EXPECT_EQ(view.Count(key), places.size()) << key;
        bool more = false;
        const auto page = view.History(key, std::nullopt, 3, &more);
        const std::vector<Place> newest(places.rbegin(), places.rbegin() + std::min<size_t>(3, places.size()));
        EXPECT_EQ(page, newest) << key;
      }
      checked.fetch_add(1);
      // h, the view's last holder now and then, goes here, on this thread.
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);

  std::mt19937_64 rnd(11);
  ChainMaker maker(11);
  ChainList chain;
  AddressIndex index;
  for (int step = 0; step < 150; ++step) {
    if (chain.size() > 4 && rnd() % 16 == 0) {
      chain.resize(chain.size() - 2);
      index.Rebuild(chain);
    }
    chain.push_back(maker.Next(chain));
    index.Apply(chain.back());
    auto h = std::make_shared<Handed>();
    h->view = index.Publish();
    h->expected = Walk(chain);
    h->tip = chain.back();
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

TEST(AddressIndex, AnEmptyIndexAnswersNothing) {
  AddressIndex index;
  const auto view = index.Publish();
  EXPECT_EQ(view->Blocks(), 0);
  EXPECT_EQ(view->BlockAt(0), nullptr);
  EXPECT_FALSE(view->Find(Hash32{}).has_value());
  EXPECT_FALSE(view->HeightOf(Hash32{}).has_value());
  bool more = true;
  EXPECT_TRUE(view->History("alice", std::nullopt, 10, &more).empty());
  EXPECT_FALSE(more);
}

}  // namespace
}  // namespace varnak
