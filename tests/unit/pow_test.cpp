// Proof-of-work arithmetic: compact targets, proofs in both regimes,
// retargeting, the difficulty steps, timestamps and work.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "ledger/block.h"
#include "ledger/forks.h"
#include "ledger/pow.h"

namespace varnak {
namespace {

// Checks the proof-of-work rules against tables of worked values, then against real block hashes.
// Small builders make chains in memory whose blocks carry just a timestamp and a difficulty, since
// retargeting, median time and work are judged here from those two and the height. Which regime
// applies depends on process-wide fork heights, so the fixture resets them around each test and a
// test lowers the economy fork before it asks for any result. The proof tests hash whole blocks
// over a run of nonces and compare the library's verdict with one worked out separately.
constexpr int64_t kSec = NANOS_PER_SECOND;

// A text that does not parse marks the calling test as failed but does not stop it, so the
// comparison using the returned value still runs.
BigInt Dec(const std::string& text) {
  BigInt v;
  EXPECT_TRUE(BigInt::FromDecimal(text, &v)) << text;
  return v;
}

// Allocates a new block on each call, so a test can later change one block of a chain through its
// pointer without touching the others. The block is neither mined nor linked to a parent.
BlockPtr MakeBlock(int64_t timestamp, int64_t difficulty) {
  auto b = std::make_shared<Block>();
  b->timestamp = timestamp;
  b->difficulty = difficulty;
  return b;
}

// A timestamp's position in the list becomes its block's height. The times may run backwards or be
// negative, because nothing here validates the chain.
ChainList ChainWithTimestamps(const std::vector<int64_t>& timestamps, int64_t difficulty = MINING_DIFFICULTY) {
  ChainList chain;
  for (int64_t ts : timestamps) chain.push_back(MakeBlock(ts, difficulty));
  return chain;
}

// Restores the main-network fork heights around every test, and lets a test
// lower the economy fork to reach the compact-target rules within a few blocks.
class PowTest : public ::testing::Test {
 protected:
  // Resetting before the test as well as after it covers heights left behind by a test outside
  // this fixture; the reset in TearDown protects the tests that run next.
  void SetUp() override { ResetForkHeightsForTest(); }
  void TearDown() override { ResetForkHeightsForTest(); }
  // The first argument keeps the game fork where it is on the main network, so only the economy
  // fork moves.
  static void EconomyForkAt(int64_t height) { ResetForkHeightsForTest(GAME_FORK_HEIGHT, height); }
};

// --- BigInt ------------------------------------------------------------------

TEST(BigIntTest, ArithmeticIsExact) {
  const BigInt two256 = BigInt::Pow2(256);
  EXPECT_EQ(two256.ToDecimal(), "115792089237316195423570985008687907853269984665640564039457584007913129639936");
  // 2^256 - 1 fills exactly 32 bytes, the width of a Hash32, and 2^256 needs a 33rd. This is the
  // edge past which a target is larger than any hash.
  EXPECT_EQ((two256 - BigInt(1)).MagnitudeByteLen(), 32u);
  EXPECT_EQ(two256.MagnitudeByteLen(), 33u);
  EXPECT_EQ((BigInt(-7) / BigInt(2)).ToDecimal(), "-3");  // truncating
  // Dividing by zero yields zero instead of failing, so a caller that needs a different result has
  // to test the divisor first.
  EXPECT_EQ((BigInt(7) / BigInt(0)).ToDecimal(), "0");
  EXPECT_EQ((BigInt(3) << 8).ToDecimal(), "768");
  // 768 / 512 is 1.5, and the shift drops the half.
  EXPECT_EQ((BigInt(768) >> 9).ToDecimal(), "1");
  EXPECT_EQ((-BigInt(5)).ToDecimal(), "-5");
  // The magnitude 2^63 does not fit in an int64_t, so this value cannot be converted by simply
  // negating it in 64 bits.
  EXPECT_EQ(BigInt(INT64_MIN).ToDecimal(), "-9223372036854775808");
  // Both factors are 2^64 and the product is 2^128, so the carry has to pass through more than one
  // 64-bit word.
  EXPECT_EQ((Dec("18446744073709551616") * Dec("18446744073709551616")).ToDecimal(),
            "340282366920938463463374607431768211456");
  EXPECT_LT(BigInt(-1), BigInt(0));
  EXPECT_GT(two256, two256 - BigInt(1));
  BigInt moved = BigInt(42);
  BigInt taken = std::move(moved);
  // The moved-from value is deliberately not read; only the destination has a defined result here.
  EXPECT_EQ(taken, BigInt(42));
  Hash32 h{};
  h[0] = 0x01;
  h[31] = 0x02;
  // Byte 0 of a hash is the most significant: 0x01 there weighs 2^(8 * 31) = 2^248, while the last
  // byte counts units.
  EXPECT_EQ(BigInt::FromHash(h), BigInt::Pow2(248) + BigInt(2));
  BigInt bad;
  // Leading digits are not enough: one stray character refuses the whole text, and an empty text
  // is refused too instead of being read as zero.
  EXPECT_FALSE(BigInt::FromDecimal("12a", &bad));
  EXPECT_FALSE(BigInt::FromDecimal("", &bad));
}

// --- Leading-zero targets ------------------------------------------------------

TEST_F(PowTest, HexDifficultyToTargetClampsToOneThroughThirtyTwo) {
  // Each leading zero hex digit takes four bits off the target, giving 2^(256 - 4d): difficulty 5
  // gives 2^236. Values outside 1 to 32 are pulled to the nearer end, so 0 and -3 give 2^252 and
  // 40 gives 2^128.
  const struct {
    int64_t d;
    int bits;
  } cases[] = {{0, 252}, {-3, 252}, {1, 252}, {2, 248}, {5, 236}, {32, 128}, {40, 128}};
  for (const auto& c : cases) {
    EXPECT_EQ(hexDifficultyToTarget(c.d), BigInt::Pow2(c.bits)) << c.d;
  }
  // The limit equals the target of difficulty 1, the easiest one, so no converted leading-zero
  // difficulty can exceed it.
  EXPECT_EQ(powLimit(), BigInt::Pow2(252));
}

// The top byte is the target's length in bytes and the rest its three leading bytes. 2^252 is 0x10
// followed by 31 zero bytes, hence 0x20100000; 2^248 is still 32 bytes long but starts with 0x01,
// hence 0x20010000.
TEST_F(PowTest, FirstCompactTargetOfEachLeadingZeroDifficulty) {
  const struct {
    int64_t d;
    uint32_t compact;
  } cases[] = {
      {1, 0x20100000}, {2, 0x20010000}, {3, 0x1F100000}, {4, 0x1F010000}, {5, 0x1E100000}, {32, 0x11010000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BigToCompact(hexDifficultyToTarget(c.d)), c.compact) << c.d;
  }
  EXPECT_EQ(uint32_t{0x1F100000}, 521142272u);
  EXPECT_EQ(uint32_t{0x1E100000}, 504365056u);
}

// --- Compact encoding ------------------------------------------------------------

TEST_F(PowTest, CompactToBigDecodesExponentMantissaAndSign) {
  // The value is the low 23 bits times 256^(E - 3), where E is the top byte, and bit 0x00800000 is
  // the sign. For 0x05009234 that is 0x9234 shifted up two bytes, 0x92340000. An E below 3 shifts
  // down instead: 0x02123456 loses its last byte and gives 0x1234.
  const struct {
    uint32_t compact;
    BigInt value;
  } cases[] = {
      {0x00000000, BigInt(0)},
      {0x00123456, BigInt(0)},           // E=0: mantissa shifted out
      {0x01003456, BigInt(0)},
      {0x01123456, BigInt(0x12)},
      {0x02123456, BigInt(0x1234)},
      {0x03123456, BigInt(0x123456)},
      {0x04123456, BigInt(0x12345600)},
      {0x04923456, BigInt(-0x12345600)},  // sign bit
      {0x01803456, BigInt(0)},           // sign bit on a zero value stays zero
      {0x05009234, BigInt(0x92340000)},
      {0x1E100000, BigInt::Pow2(236)},
      {0x1d00ffff, BigInt(0xffff) << (8 * 26)},
      {0xff7fffff, BigInt(0x7fffff) << (8 * 252)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactToBig(c.compact), c.value) << std::hex << c.compact;
  }
}

// Encoding keeps three leading bytes, so it rounds a magnitude down and cannot always be undone:
// 0x12345678 comes back as 0x12345600. 2^255 would start with 0x80 and be read as negative, so its
// mantissa becomes 0x008000 and the length goes from 0x20 to 0x21.
TEST_F(PowTest, BigToCompactEncodesCanonically) {
  const struct {
    BigInt value;
    uint32_t compact;
  } cases[] = {
      {BigInt(0), 0},
      {BigInt(0x12), 0x01120000},
      {BigInt(0x80), 0x02008000},  // mantissa would carry the sign bit: one byte more
      {BigInt(0x1234), 0x02123400},
      {BigInt(0x123456), 0x03123456},
      {BigInt(0x12345678), 0x04123456},  // low byte dropped
      {BigInt(-0x12345600), 0x04923456},
      {BigInt::Pow2(252), 0x20100000},
      {BigInt::Pow2(255), 0x21008000},
      {BigInt(0x1234) << 8, 0x03123400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BigToCompact(c.value), c.compact) << c.value.ToDecimal();
  }
}

TEST_F(PowTest, CanonicalNBits) {
  // Bits are canonical when they decode to a positive target no higher than the limit and encode
  // back to the same bits. Without the last condition one target could be written in several ways.
  const struct {
    int64_t d;
    bool canonical;
  } cases[] = {
      {0x20100000, true},   // the limit itself
      {0x1F100000, true},
      {0x1E100000, true},
      {0x1d00ffff, true},
      {0x01120000, true},
      {0x20100001, false},  // above the limit
      {0x20200000, false},  // above the limit
      {0x04001234, false},  // encodes canonically as 03123400
      {0x03123400, true},
      {0x1E900000, false},  // sign bit
      {0x01803456, false},  // sign bit on a zero value
      {0x01003456, false},  // zero target
      {0, false},
      {-1, false},
      {int64_t{0x100000000} + 0x1E100000, false},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    // The argument is 64 bits wide. The row beyond 32 bits would turn into the valid 0x1E100000 if
    // it were narrowed before the range was checked.
    EXPECT_EQ(canonicalNBits(c.d), c.canonical) << std::hex << c.d;
  }
  // 0x001234 with length 4 means 0x123400, which needs only three bytes, so encoding it again
  // gives length 3.
  EXPECT_EQ(BigToCompact(CompactToBig(0x04001234)), 0x03123400u);
}

TEST_F(PowTest, HashMeetsTargetIsStrictlyBelow) {
  // Right-aligns the big-endian magnitude in 32 bytes and leaves zeros in front. The value must be
  // below 2^256, since a longer magnitude would start copying before the array.
  auto hashOf = [](const BigInt& v) {
    Hash32 h{};
    auto bytes = v.MagnitudeBytes();
    std::copy(bytes.begin(), bytes.end(), h.end() - static_cast<std::ptrdiff_t>(bytes.size()));
    return h;
  };
  Hash32 zero{};
  Hash32 ones;
  ones.fill(0xff);
  const BigInt target = CompactToBig(0x1E100000);
  // A hash has to be strictly below the target, so a zero target refuses even the zero hash.
  // 0x2100ffff decodes to 2^256 - 2^240, which the all-ones hash still exceeds, while 0xff7fffff
  // lies above any 256-bit value.
  const struct {
    const char* name;
    uint32_t nBits;
    Hash32 hash;
    bool meets;
  } cases[] = {
      {"zero hash", 0x1E100000, zero, true},
      {"one below target", 0x1E100000, hashOf(target - BigInt(1)), true},
      {"equal to target", 0x1E100000, hashOf(target), false},
      {"one above target", 0x1E100000, hashOf(target + BigInt(1)), false},
      {"largest hash", 0x1E100000, ones, false},
      {"zero target", 0x00000000, zero, false},
      {"negative target", 0x04923456, zero, false},
      {"target beyond 256 bits", 0xff7fffff, ones, true},
      {"target just below 2^256", 0x2100ffff, ones, false},
  };
  for (const auto& c : cases) {
    // This test compares numbers and does not ask whether the bits are canonical: 0xff7fffff is
    // met although it is far above the limit. Judging a block therefore needs canonicalNBits as
    // well.
    EXPECT_EQ(hashMeetsTarget(c.nBits, c.hash), c.meets) << c.name;
    // The precomputed test used in search loops gives the same answers.
    EXPECT_EQ(CompactTargetCheck(c.nBits).Meets(c.hash), c.meets) << c.name;
  }
}

// --- Retargeting -------------------------------------------------------------------

TEST_F(PowTest, AdjustTargetScalesAndClamps) {
  // The new target is the old one times the actual span over the expected one, with the span first
  // held between a quarter and four times the expected. With 600 s expected, 300 s halves mantissa
  // 0x100000 to 0x080000, and 100 s counts as 150 s and gives 0x040000. The result stays between 1
  // and the limit.
  const BigInt base = CompactToBig(0x1E100000);
  const struct {
    const char* name;
    BigInt prev;
    int64_t actualNS;
    int64_t expectedNS;
    uint32_t compact;
  } cases[] = {
      {"half the window", base, 300 * kSec, EXPECTED_WINDOW_NS, 0x1E080000},
      {"on time", base, 600 * kSec, EXPECTED_WINDOW_NS, 0x1E100000},
      {"twice the window", base, 1200 * kSec, EXPECTED_WINDOW_NS, 0x1E200000},
      {"clamped to a quarter", base, 100 * kSec, EXPECTED_WINDOW_NS, 0x1E040000},
      {"negative span clamped to a quarter", base, -5 * kSec, EXPECTED_WINDOW_NS, 0x1E040000},
      {"clamped to four times", base, 3000 * kSec, EXPECTED_WINDOW_NS, 0x1E400000},
      {"capped at the limit", powLimit(), 3000 * kSec, EXPECTED_WINDOW_NS, 0x20100000},
      {"zero previous becomes one", BigInt(0), 600 * kSec, EXPECTED_WINDOW_NS, 0x01010000},
      {"expected below one counts as one", BigInt(1000), 0, 0, BigToCompact(BigInt(1000))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BigToCompact(adjustTarget(c.prev, c.actualNS, c.expectedNS)), c.compact) << c.name;
  }
  // Four times a huge expected window does not overflow.
  EXPECT_EQ(adjustTarget(BigInt(1000), INT64_MAX, INT64_MAX), BigInt(1000));
}

// Blocks 0..fork-1 carry leading-zero difficulties, the later ones compact
// targets; timestamps one minute apart unless a case says otherwise.
ChainList ForkChain(int64_t fork, int64_t blocks, int64_t lastZeroDifficulty, uint32_t bits) {
  ChainList chain;
  for (int64_t i = 0; i < blocks; ++i) {
    // Widening the unsigned bits to 64 bits keeps them positive whatever their top bit. At 60 s
    // per block, ten blocks in a row span 540 s.
    chain.push_back(MakeBlock(1'000 * kSec + i * 60 * kSec, i < fork ? lastZeroDifficulty : int64_t{bits}));
  }
  return chain;
}

TEST_F(PowTest, ExpectedDifficultyFollowsTheFork) {
  constexpr int64_t kFork = 5;
  EconomyForkAt(kFork);
  // The chain holds heights 0 to 14. The first window after the fork is 5 to 14 and the first
  // retarget falls on 15, so heights 7 and 12 simply repeat the bits of the block before them.
  ChainList chain = ForkChain(kFork, 15, 5, 0x1E100000);
  chain[11]->difficulty = 0x1d00ffff;  // passed through unchanged to the next block

  // Zero stands for no expected difficulty. It cannot be taken for a real target, because
  // canonicalNBits refuses it. Height 16 gets zero since block 15, its parent, does not exist.
  const struct {
    const char* name;
    int64_t height;
    int64_t expected;
  } cases[] = {
      {"below the fork", kFork - 1, 0},
      {"height zero", 0, 0},
      {"beyond the chain", 16, 0},
      {"at the fork: last leading-zero difficulty 5", kFork, 0x1E100000},
      {"inside a window: previous bits", 7, 0x1E100000},
      {"inside a window: previous bits unchanged", 12, 0x1d00ffff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expectedDifficulty(chain, c.height), c.expected) << c.name;
  }
}

TEST_F(PowTest, ExpectedDifficultyAtTheForkConvertsTheLastLeadingZeroDifficulty) {
  EconomyForkAt(3);
  const struct {
    int64_t last;
    int64_t expected;
  } cases[] = {{1, 0x20100000}, {2, 0x20010000}, {3, 0x1F100000}, {4, 0x1F010000},
               {5, 0x1E100000}, {0, 0x20100000}, {40, 0x11010000}};
  for (const auto& c : cases) {
    // The chain ends just below the fork and the question is about the block to come, so the
    // compact bits passed here are not used. The conversion clamps as the target does: 0 counts as
    // 1, and 40 as 32.
    ChainList chain = ForkChain(3, 3, c.last, 0);
    EXPECT_EQ(expectedDifficulty(chain, 3), c.expected) << c.last;
  }
}

TEST_F(PowTest, ExpectedDifficultyRetargetsEveryTenBlocksFromTheFork) {
  constexpr int64_t kFork = 5;
  EconomyForkAt(kFork);
  const struct {
    int64_t spanSec;  // block 14 minus block 5: nine intervals
    int64_t expected;
  } cases[] = {{300, 0x1E080000}, {600, 0x1E100000}, {1200, 0x1E200000}, {100, 0x1E040000}, {3000, 0x1E400000}};
  for (const auto& c : cases) {
    ChainList chain = ForkChain(kFork, 15, 5, 0x1E100000);
    // Only block 14 moves. With a span of 100 s or 300 s it lies before block 13, which is 480 s
    // after block 5, and the answer still follows the span: the two ends decide, not the times
    // between them.
    chain[14]->timestamp = chain[5]->timestamp + c.spanSec * kSec;
    EXPECT_EQ(expectedDifficulty(chain, 15), c.expected) << c.spanSec;
    // Earlier blocks do not enter the window.
    chain[4]->timestamp = 0;
    EXPECT_EQ(expectedDifficulty(chain, 15), c.expected) << c.spanSec;
  }
}

// --- Difficulty steps below the fork ------------------------------------------------

TEST_F(PowTest, AdjustDifficultyStepsAtTheThresholds) {
  // A step is taken only when the length is a multiple of ten. The last ten blocks then raise the
  // difficulty by one if they span under 300 s and lower it by one if over 1200 s, staying within
  // 1 to 5. Both thresholds themselves leave it unchanged.
  const struct {
    const char* name;
    int blocks;
    int64_t spanNS;  // last block minus the tenth block from the end
    int64_t d;
    int64_t want;
    std::string line;
  } cases[] = {
      {"299 s at the top stays", 10, 299 * kSec, 5, 5, ""},
      {"299 s raises", 10, 299 * kSec, 3, 4, "Difficulty increased: 3 -> 4"},
      {"exactly 300 s", 10, 300 * kSec, 3, 3, ""},
      {"one ns below 300 s", 10, 300 * kSec - 1, 3, 4, "Difficulty increased: 3 -> 4"},
      {"exactly 1200 s", 10, 1200 * kSec, 3, 3, ""},
      {"one ns over 1200 s", 10, 1200 * kSec + 1, 3, 2, "Difficulty decreased: 3 -> 2"},
      {"1201 s at the bottom stays", 10, 1201 * kSec, 1, 1, ""},
      {"nine blocks", 9, 0, 3, 3, ""},
      {"eleven blocks", 11, 0, 3, 3, ""},
      {"twenty blocks, fast window", 20, 10 * kSec, 2, 3, "Difficulty increased: 2 -> 3"},
  };
  for (const auto& c : cases) {
    ChainList chain;
    // The blocks carry difficulty 3 even in rows where d is 1, 2 or 5: the rule steps the value
    // passed in, not the one stored in the chain.
    for (int i = 0; i < c.blocks; ++i) chain.push_back(MakeBlock(1'000'000 * kSec + i * 100 * kSec, 3));
    if (c.blocks >= 10) {
      // With twenty blocks the window starts at index 10. The ten before it keep their 100 s
      // spacing, so the 10 s span is seen only by a rule that looks at the last ten.
      const int64_t first = chain[c.blocks - 10]->timestamp;
      for (int i = c.blocks - 9; i < c.blocks; ++i) chain[i]->timestamp = first + c.spanNS * (i - (c.blocks - 10)) / 9;
      chain[c.blocks - 1]->timestamp = first + c.spanNS;
    } else {
      // Equal timestamps would count as a very fast window, so the length of nine is the only
      // thing that prevents a step.
      for (auto& b : chain) b->timestamp = 0;
    }
    // The capture has to be in place before the call, or a line logged by the rule would go
    // unnoticed.
    ScopedLogCapture log;
    EXPECT_EQ(adjustDifficulty(chain, c.d), c.want) << c.name;
    EXPECT_TRUE(log.Lines().empty()) << c.name << ": the rule is pure";
    // The message is built apart from the rule, from the old and new values, and is empty when
    // they are equal.
    EXPECT_EQ(DifficultyStepLine(c.d, c.want), c.line) << c.name;
  }
}

TEST_F(PowTest, NextAndSyncDifficultyChooseTheRegimeByHeight) {
  // Ten blocks, 90 s apart: a fast window.
  std::vector<int64_t> ts;
  // The ten blocks span 90 s, below the 300 s threshold, so a full window steps up by one.
  for (int i = 0; i < 10; ++i) ts.push_back(1'000 * kSec + i * 10 * kSec);
  ChainList fast = ChainWithTimestamps(ts, 4);

  EXPECT_EQ(syncDifficultyFromChain(ChainList{}), MINING_DIFFICULTY);
  // The step starts from the argument 2, not from the 4 in the last block.
  EXPECT_EQ(nextDifficulty(fast, 2), 3);
  // The last block's difficulty, clamped to 1..5, then stepped as after an append.
  EXPECT_EQ(syncDifficultyFromChain(fast), 5);
  // 9 is clamped to 5, the top, so the step adds nothing. Further down, -2 is clamped to 1 and
  // then steps up to 2.
  fast.back()->difficulty = 9;
  EXPECT_EQ(syncDifficultyFromChain(fast), 5);
  fast.back()->difficulty = -2;
  EXPECT_EQ(syncDifficultyFromChain(fast), 2);
  fast.pop_back();  // nine blocks: no step
  fast.back()->difficulty = 4;
  EXPECT_EQ(syncDifficultyFromChain(fast), 4);

  // From the fork on the next block's difficulty is the expected compact target.
  EconomyForkAt(5);
  ChainList chain = ForkChain(5, 5, 3, 0);
  // Five blocks make the next height 5, the fork itself. The argument 2 no longer counts: the last
  // block's difficulty 3 is converted to its compact target.
  EXPECT_EQ(nextDifficulty(chain, 2), 0x1F100000);
  EXPECT_EQ(syncDifficultyFromChain(chain), 0x1F100000);
  chain = ForkChain(5, 4, 3, 0);  // the next block is still below the fork
  EXPECT_EQ(nextDifficulty(chain, 2), 2);
}

// --- Timestamps ---------------------------------------------------------------------

TEST_F(PowTest, MedianTimePastOfTheLastElevenBlocks) {
  // The middle is element n / 2 of the sorted times, so four values give the third. In the last
  // row, all thirteen times would give 7; dropping the first two leaves 1 to 11 and gives 6.
  const struct {
    std::vector<int64_t> ts;
    int64_t median;
  } cases[] = {
      {{}, 0},
      {{7}, 7},
      {{10, 40, 20, 30}, 30},  // even count: the later middle value
      {{10, 40, 20}, 20},
      {{-5, -1, -9}, -5},
      {{11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 6},
      {{1000, 1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6},  // only the last eleven count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(medianTimePast(ChainWithTimestamps(c.ts)), c.median) << c.ts.size();
  }
}

TEST_F(PowTest, TimestampLegality) {
  // Last block 20, median time past 50.
  const ChainList prefix = ChainWithTimestamps({10, 60, 50, 55, 20});
  ASSERT_EQ(medianTimePast(prefix), 50);
  // The current time is passed in and not read from a clock, so the future bound can be tested to
  // the nanosecond. The bound itself is still legal.
  const int64_t now = 1'000 * kSec;
  const struct {
    const char* name;
    int64_t ts;
    bool legal;
  } cases[] = {
      {"after last, not after median", 21, false},
      {"equal to the median", 50, false},
      {"after both", 51, true},
      {"exactly two hours ahead", now + MAX_FUTURE_NS, true},
      {"two hours and one ns ahead", now + MAX_FUTURE_NS + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestampLegal(prefix, c.ts, now), c.legal) << c.name;
  }
  // 100 is above the median of an empty chain, which is 0, and far below the future bound, so it
  // is the missing predecessor that makes it illegal.
  EXPECT_FALSE(timestampLegal(ChainList{}, 100, now));
  // Equal to the predecessor is refused even when above the median.
  const ChainList rising = ChainWithTimestamps({10, 20, 30});
  EXPECT_FALSE(timestampLegal(rising, 30, now));
  EXPECT_TRUE(timestampLegal(rising, 31, now));
  EXPECT_EQ(MAX_FUTURE_NS, 2 * 3600 * kSec);
}

// --- Work ----------------------------------------------------------------------------

TEST_F(PowTest, BlockWorkInBothRegimes) {
  EconomyForkAt(10);
  // Below the fork, work is 16^d after clamping: difficulty 5 gives 1048576. From the fork on it
  // is 2^256 / (target + 1) rounded down, so the equivalent target 2^236 gives 1048575, one less.
  // A stored difficulty of 0 is worth 16 at height 1 but nothing at height 10, which is why the
  // height is needed.
  const struct {
    const char* name;
    int64_t difficulty;
    int64_t height;
    BigInt work;
  } cases[] = {
      {"leading-zero 5", 5, 1, BigInt(1048576)},
      {"genesis 3", 3, 0, BigInt(4096)},
      {"leading-zero 0 clamps to 1", 0, 1, BigInt(16)},
      {"leading-zero 40 clamps to 32", 40, 9, BigInt::Pow2(128)},
      {"compact 1E100000", 0x1E100000, 10, BigInt(1048575)},
      {"compact limit", 0x20100000, 11, BigInt(15)},
      {"compact zero", 0, 10, BigInt(0)},
      {"compact negative", 0x04923456, 10, BigInt(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockWork(*MakeBlock(0, c.difficulty), c.height), c.work) << c.name;
  }
}

TEST_F(PowTest, ChainWorkIsTheSumOfBlockWork) {
  EconomyForkAt(6);
  // Heights 0 to 5 follow the leading-zero rule and the rest the compact one. The list mixes
  // repeated bits, changes and a zero target, so a total that carried work over from a
  // neighbouring block would drift from the plain sum.
  const int64_t difficulties[] = {3, 1, 5, 5, 40, 0, 0x1E100000, 0x1E100000, 0x1E080000, 0x1E080000,
                                  0x1E100000, 0x20100000, 0, 0x1d00ffff, 0x1d00ffff};
  ChainList chain;
  BigInt reference;
  for (size_t i = 0; i < std::size(difficulties); ++i) {
    chain.push_back(MakeBlock(0, difficulties[i]));
    reference += blockWork(*chain.back(), static_cast<int64_t>(i));
    // Comparing after each append makes the first failure name the shortest prefix that goes
    // wrong.
    EXPECT_EQ(chainWork(chain), reference) << "first " << i + 1 << " blocks";
  }
  EXPECT_EQ(chainWork(ChainList{}), BigInt(0));
}

TEST_F(PowTest, MoreBlocksOfLowerDifficultyCarryLessWork) {
  const ChainList longer = ChainWithTimestamps({0, 1, 2, 3, 4}, 1);
  ChainList shorter = ChainWithTimestamps({0, 1}, 5);
  shorter[0]->difficulty = 1;
  // Five blocks of 16 make 80, while a single block of difficulty 5 adds 1048576 to the other
  // chain's 16. Choosing by length would pick the wrong chain.
  EXPECT_EQ(chainWork(longer), BigInt(80));
  EXPECT_EQ(chainWork(shorter), BigInt(16 + 1048576));
  EXPECT_LT(chainWork(longer), chainWork(shorter));
}

// --- Proofs ----------------------------------------------------------------------------

TEST_F(PowTest, LeadingZeroDigitsOfAHash) {
  // The hash starts 00 0f, which is three zero digits: the count is in hex digits, not bytes. Zero
  // digits are always present, a negative count is refused, and 65 is more than the 64 digits a
  // hash has.
  Hash32 h{};
  h.fill(0xff);
  h[0] = 0x00;
  h[1] = 0x0f;
  Hash32 zero{};
  const struct {
    Hash32 hash;
    int64_t d;
    bool want;
  } cases[] = {{h, 0, true}, {h, 2, true}, {h, 3, true}, {h, 4, false}, {h, -1, false},
               {zero, 64, true}, {zero, 65, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(hashHasLeadingZeroDigits(c.hash, c.d), c.want) << c.d;
  }
}

TEST_F(PowTest, ValidProofHashesTheBlockWithZeroTimestampAndMiningTime) {
  Hash32 prev{};
  prev[5] = 0x42;
  auto tx = std::make_shared<Transaction>();
  tx->senderBlockchainAddress = "THE BLOCKCHAIN";
  tx->recipientBlockchainAddress = "miner";
  tx->value = 5;
  const struct {
    const char* name;
    std::vector<TransactionPtr> txs;
    // Tells an absent list from an empty one, as txs is empty in both cases.
    bool has;
  } lists[] = {{"absent", {}, false}, {"empty", {}, true}, {"one transaction", {tx}, true}};
  for (const auto& l : lists) {
    int valid = 0;
    for (int64_t nonce = 0; nonce < 200; ++nonce) {
      // The timestamp and mining time are left unset, which gives the block the form ValidProof
      // hashes.
      Block reference;
      reference.nonce = nonce;
      reference.previousHash = prev;
      reference.transactions = l.txs;
      reference.hasTransactions = l.has;
      reference.difficulty = 1;
      // Difficulty 1 asks for one leading zero digit, so the printed hash gives a verdict that
      // does not use the digit counter under test.
      const bool want = reference.HashStr().starts_with("0");
      ASSERT_EQ(ValidProof(nonce, prev, l.txs, l.has, 1), want) << l.name << " nonce " << nonce;
      valid += want ? 1 : 0;
      // The real timestamp and mining time are not covered by the proof.
      reference.timestamp = 1'700'000'000 * kSec;
      reference.miningTime = 123456789;
      // Height 1 is below the fork, so both fields must be blanked before hashing; otherwise the
      // verdict would part from the expected one at some nonce.
      EXPECT_EQ(blockPoWValid(reference, 1), want) << l.name << " nonce " << nonce;
    }
    // Roughly one nonce in sixteen qualifies; the table is only meaningful
    // with both outcomes present.
    EXPECT_GT(valid, 0) << l.name;
    EXPECT_LT(valid, 200) << l.name;
  }
}

// Validation takes the proof's verdict from the block's own encoding; the
// covered bytes it derives from that text must hash as the covered block
// itself (ProofRule::Covered) for every kind of block, in both regimes:
// absent, empty and filled lists, an in-memory block whose entries are
// written null, texts that spell the block's own keys, and difficulties no
// hash meets.
TEST_F(PowTest, ProofFromTheBlocksTextIsTheProofOfTheBlock) {
  EconomyForkAt(5);
  auto reward = std::make_shared<Transaction>();
  reward->senderBlockchainAddress = "THE BLOCKCHAIN";
  reward->recipientBlockchainAddress = "miner";
  reward->value = 5;
  auto tricky = std::make_shared<Transaction>();
  // Once encoded, these quotes are escaped inside a string value. Deriving the covered bytes by
  // looking for a key's letters alone could cut the text here instead of at the block's own
  // fields.
  tricky->senderBlockchainAddress = "a\",\"mining_time\":7,\"nonce\":1}";
  tricky->recipientBlockchainAddress = ",\"nonce\":";
  tricky->MutablePayload() = "{\"timestamp\":9,\"mining_time\":3}";
  const struct {
    const char* name;
    std::vector<TransactionPtr> txs;
    bool has;
  } lists[] = {{"absent", {}, false},
               {"empty", {}, true},
               {"one reward", {reward}, true},
               {"texts that spell keys", {reward, tricky}, true},
               {"entries written null", {reward}, false}};
  // sometimes: about one nonce in sixteen meets it (the others rarely or never).
  const struct {
    // Height 1 selects the leading-zero rule; 5 and 6, the fork block and the one after it, select
    // the compact rule. That is why difficulty 1 is ordinary in the first row and hopeless in the
    // last, where it decodes to a zero target.
    int64_t height;
    int64_t difficulty;
    bool sometimes;
  } rules[] = {{1, 1, true},           {1, 2, false},           {1, 0, false},          {1, 33, false},
               {5, 0x20100000, true},  {6, 0x20100000, true},   {5, 0x20200000, false}, {6, 1, false}};
  for (const auto& l : lists) {
    for (const auto& r : rules) {
      int met = 0;
      for (int64_t nonce = 0; nonce < 64; ++nonce) {
        Block b;
        // The timestamp and mining time are both non-zero, so a proof that failed to blank them
        // below the fork would hash differently.
        b.timestamp = 1'700'000'000 * kSec + nonce;
        b.nonce = nonce;
        b.previousHash[3] = 0x17;
        b.transactions = l.txs;
        b.hasTransactions = l.has;
        b.difficulty = r.difficulty;
        b.miningTime = 987654321;
        // Encoded after the last field is set. The text and its hash are then handed over in place
        // of the block's own, so a later change to the block would leave them out of date.
        const std::string text = b.MarshalJSON();
        const ProofRule rule = ProofRule::At(r.difficulty, r.height);
        // The hashes are compared even for difficulties that cannot be met, where a plain verdict
        // of false would hide a wrong derivation.
        ASSERT_EQ(rule.CoveredHash(b, text, Sha256(text)), rule.Covered(b).Hash())
            << l.name << " height " << r.height << " nonce " << nonce;
        // The expected verdict comes from the covered block, not from the text. A hash can fall
        // below the target of 0x20200000, 2^253, and still prove nothing, because those bits are
        // above the limit.
        const bool want = rule.Satisfiable() && rule.Meets(rule.Covered(b).Hash());
        ASSERT_EQ(blockPoWValidFromText(b, r.height, text, Sha256(text)), want)
            << l.name << " height " << r.height << " difficulty " << r.difficulty << " nonce " << nonce;
        ASSERT_EQ(blockPoWValid(b, r.height), want) << l.name << " nonce " << nonce;
        met += want ? 1 : 0;
      }
      // The rows met now and then are met by some nonces, not all.
      if (r.sometimes) {
        // At one in sixteen, about four of the 64 nonces should pass. Both bounds are needed, as a
        // check that is always true or always false would otherwise agree with itself.
        EXPECT_GT(met, 0) << l.name << " " << r.difficulty;
        EXPECT_LT(met, 64) << l.name << " " << r.difficulty;
      }
    }
  }
}

TEST_F(PowTest, ValidProofRefusesDifficultiesOutsideOneToThirtyTwo) {
  Hash32 prev{};
  for (int64_t nonce = 0; nonce < 100; ++nonce) {
    // Any hash has zero leading zero digits, and the target conversion turns 0 into 1, so
    // ValidProof has to refuse the difficulty itself before looking at the hash.
    EXPECT_FALSE(ValidProof(nonce, prev, {}, false, 0));
    EXPECT_FALSE(ValidProof(nonce, prev, {}, false, 33));
    EXPECT_FALSE(ValidProof(nonce, prev, {}, false, -1));
  }
}

TEST_F(PowTest, CompactProofCoversTheWholeBlockAndNeedsCanonicalBits) {
  EconomyForkAt(1);
  Block b;
  b.timestamp = 1'700'000'000 * kSec;
  b.hasTransactions = true;
  b.difficulty = 0x20100000;
  // One hash in sixteen is below 2^252; the search is bounded.
  bool found = false;
  for (int64_t nonce = 0; nonce < 2000 && !found; ++nonce) {
    b.nonce = nonce;
    // The loop stops before another nonce is set, so b keeps the one that succeeded. The checks
    // below depend on that.
    found = hashMeetsTarget(0x20100000, b.Hash());
  }
  ASSERT_TRUE(found);
  EXPECT_TRUE(blockPoWValid(b, 1));
  // The height decides the regime: below the fork the leading-zero rule
  // applies, which a difficulty of 0x20100000 can never meet.
  EXPECT_FALSE(blockPoWValid(b, 0));

  // The timestamp is covered from the fork on: find a timestamp that breaks it.
  Block moved = b;
  bool broken = false;
  for (int64_t dt = 1; dt < 2000 && !broken; ++dt) {
    // The nonce stays as found while each new timestamp gives a new hash, and about fifteen in
    // sixteen of those miss the target, so the search ends quickly.
    moved.timestamp = b.timestamp + dt;
    broken = !blockPoWValid(moved, 1);
  }
  EXPECT_TRUE(broken);

  // Non-canonical bits are refused even when the hash meets their target.
  const int64_t nonCanonical[] = {0x20200000, 0x20100001, 0x2100ffff, 0x1E900000};
  for (int64_t bits : nonCanonical) {
    Block c = b;
    // The difficulty is part of the hash, so the nonce found for b is of no use here and each row
    // searches again.
    c.difficulty = bits;
    bool meets = false;
    for (int64_t nonce = 0; nonce < 2000 && !meets; ++nonce) {
      c.nonce = nonce;
      // The target is compared directly, without the canonical check, to find a nonce whose hash
      // really is low enough.
      meets = CompactToBig(static_cast<uint32_t>(bits)) > BigInt::FromHash(c.Hash());
    }
    // 0x1E900000 decodes to a negative target that no hash can be below. Its search runs through
    // all 2000 nonces, and just the refusal is checked.
    if (CompactToBig(static_cast<uint32_t>(bits)).Sign() > 0) {
      ASSERT_TRUE(meets) << std::hex << bits;
    }
    // For the positive targets the block now holds a hash that meets them, so the form of the bits
    // is the only ground left for refusing it.
    EXPECT_FALSE(blockPoWValid(c, 1)) << std::hex << bits;
  }
}

}  // namespace
}  // namespace varnak
