// The nonce search: the smallest nonce whose text passes, whichever thread
// finds what first, across changes in the number of nonce digits and prefixes
// longer than a block; and the same answer as a plain sequential search that
// encodes the whole block at every nonce, in both proof regimes.
#include "ledger/nonce_search.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ledger/block.h"
#include "ledger/pow.h"
#include "ledger_fixture.h"

namespace varnak {
namespace {

// Texts around the nonce: a real candidate's beginning, a prefix of more than
// two blocks (hashed once before the search), a text hashed in several slices
// and empty ones.
const struct {
  const char* name;
  std::string prefix;
  std::string suffix;
} kTexts[] = {
    {"candidate", "{\"timestamp\":0,\"nonce\":", ",\"previous_hash\":\"" + std::string(64, 'a') + "\"}"},
    {"long prefix", std::string(130, 'p'), std::string(57, 's')},
    {"long suffix", "{", std::string(40'000, 's')},
    {"empty", "", ""},
};

TEST(NonceSearch, FindsTheSmallestAcceptedNonce) {
  const struct {
    unsigned threads;
    std::set<int64_t> accepted;
    int64_t smallest;
  } cases[] = {
      {1, {0}, 0},
      {1, {9, 10}, 9},           // the last one-digit nonce
      {2, {10}, 10},             // 9 -> 10 inside the search
      {2, {100, 101}, 100},      // 99 -> 100 on both threads
      {3, {10, 11}, 10},         // thread 2 may find 11 first
      {4, {99, 100, 1000}, 99},
      {7, {1000}, 1000},         // a stride above the digit base
  };
  for (const auto& text : kTexts) {
    for (const auto& c : cases) {
      std::set<Hash32> hashes;
      for (int64_t n : c.accepted) hashes.insert(Sha256(text.prefix + std::to_string(n) + text.suffix));
      const HashTest meets = [&](const Hash32& h) { return hashes.count(h) > 0; };
      std::atomic<int64_t> misses{0};
      const std::optional<int64_t> found = SearchSmallestNonce(text.prefix, text.suffix, meets, c.threads, misses);
      ASSERT_TRUE(found.has_value()) << text.name;
      EXPECT_EQ(*found, c.smallest) << text.name << ", " << c.threads << " threads";
      // Every smaller nonce was tried and failed.
      EXPECT_GE(misses.load(), c.smallest) << text.name << ", " << c.threads << " threads";
    }
  }
}

// The plain search of the ledger's rules: encode the whole block at every
// nonce from 0 and hash it.
int64_t PlainSearch(const Hash32& prev, const std::vector<TransactionPtr>& txs, int64_t difficulty,
                    int64_t timestamp, bool economy) {
  Block b;
  b.timestamp = economy ? timestamp : 0;
  b.previousHash = prev;
  b.transactions = txs;
  b.hasTransactions = true;
  b.difficulty = difficulty;
  for (int64_t n = 0; n < 1'000'000; ++n) {
    if (economy) {
      b.nonce = n;
      if (hashMeetsTarget(static_cast<uint32_t>(difficulty), b.Hash())) return n;
    } else if (ValidProof(n, prev, txs, true, difficulty)) {
      return n;
    }
  }
  return -1;
}

std::vector<TransactionPtr> Candidate(int poolSize) {
  std::vector<TransactionPtr> txs = {Transaction::NewTransaction("THE BLOCKCHAIN", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT",
                                                                 5'000'000'000)};
  for (int i = 0; i < poolSize; ++i) {
    txs.push_back(Transaction::NewTypedSignedTransaction(
        "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT", 1000 + i, 10,
        1'700'000'000'000'000'000 + i, std::string(128, 'a'), std::string(128, 'b'), i % 2 ? "mint_item" : "",
        i % 2 ? "{\"name\":\"<sword & shield>\"}" : ""));
  }
  return txs;
}

TEST(NonceSearch, LedgerSearchMatchesThePlainSearchInBothRegimes) {
  const struct {
    bool economy;
    int64_t difficulty;
    int poolSize;
  } cases[] = {
      {false, 2, 0}, {false, 2, 1}, {false, 2, 40}, {false, 3, 3},
      // 20010000 is the target of two leading zero digits, 1F100000 of three.
      {true, 0x20010000, 0}, {true, 0x20010000, 1}, {true, 0x20010000, 40}, {true, 0x1F100000, 3},
  };
  constexpr int64_t kHeight = 5;
  int round = 0;
  for (const auto& c : cases) {
    testing::ForkHeights forks(1000, c.economy ? kHeight : 1000);
    auto bc = testing::NewLedger("1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
    const std::vector<TransactionPtr> txs = Candidate(c.poolSize);
    const Hash32 prev = Sha256("block " + std::to_string(round++));
    const int64_t timestamp = 1'700'000'000'123'456'789;
    const int64_t before = bc->HashAttempts();
    const auto [nonce, elapsed] = bc->proofOfWork(prev, txs, c.difficulty, timestamp, kHeight);
    const int64_t plain = PlainSearch(prev, txs, c.difficulty, timestamp, c.economy);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(nonce, plain) << c.economy << " " << c.difficulty << " " << c.poolSize;
    EXPECT_GE(bc->HashAttempts() - before, plain);
    EXPECT_GE(elapsed, 0);
  }
}

// A mined block is the block of the plain search: its nonce is the first
// valid one, and its text is the encoder's, which the proof check re-hashes.
TEST(NonceSearch, MinedBlockIsThePlainSearchsBlock) {
  for (const bool economy : {false, true}) {
    testing::ForkHeights forks(1000, economy ? 1 : 1000);
    auto bc = testing::NewLedger("1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
    bc->SetCurrentDifficultyForTest(3);
    ASSERT_TRUE(bc->Mining());
    const ChainList chain = bc->GetBlocks();
    ASSERT_EQ(chain.size(), 2u);
    const Block& b = *chain[1];
    EXPECT_EQ(b.Nonce(), PlainSearch(b.PreviousHash(), b.Transactions(), b.Difficulty(), b.timestamp, economy))
        << economy;
    EXPECT_TRUE(blockPoWValid(b, 1));
    Block copy = b;
    EXPECT_EQ(copy.MarshalJSON(), b.MarshalJSON());
  }
}

}  // namespace
}  // namespace varnak
