// Proof-of-work arithmetic: what a block's difficulty field means, when a
// block's proof is valid, how the difficulty of the next block is chosen,
// which block timestamps are legal, and how much work a block and a chain
// carry. Every function here is pure: it reads only its arguments and the
// process-wide fork heights, holds no ledger state and takes no lock. The
// ledger calls them directly with its chain and current difficulty while it
// holds its lock.
//
// Two regimes meet at the economy fork height, decided by a block's own height:
//  - below it, the difficulty field is a count d of leading "0" digits of the
//    lower-case hexadecimal block hash, and the node steps d by one every ten
//    blocks;
//  - from it on, the difficulty field holds a target in the 32-bit compact
//    encoding known from Bitcoin, recomputed from the chain every ten blocks.
#pragma once

#include <openssl/bn.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "ledger/block.h"
#include "ledger/forks.h"
#include "ledger/transaction.h"

namespace varnak {

// Difficulty of a new ledger and of every genesis block.
constexpr int64_t MINING_DIFFICULTY = 3;
// Bounds the node steps its own leading-zero difficulty between.
constexpr int64_t MIN_MINING_DIFFICULTY = 1;
constexpr int64_t MAX_MINING_DIFFICULTY = 5;
// Bounds of a leading-zero difficulty that a proof can meet at all.
constexpr int64_t MIN_WORK_DIFFICULTY = 1;
constexpr int64_t MAX_WORK_DIFFICULTY = 32;
constexpr int64_t TARGET_BLOCK_TIME_SEC = 60;
// Blocks per adjustment window, in both regimes.
constexpr int64_t DIFFICULTY_ADJUSTMENT_INTERVAL = 10;
constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
// Ten intervals' worth of time: 600 seconds.
constexpr int64_t EXPECTED_WINDOW_NS = DIFFICULTY_ADJUSTMENT_INTERVAL * TARGET_BLOCK_TIME_SEC * NANOS_PER_SECOND;
// Below the economy fork: a window shorter than this raises the difficulty...
constexpr int64_t DIFFICULTY_RAISE_THRESHOLD_NS = 300 * NANOS_PER_SECOND;
// ...and one longer than this lowers it.
constexpr int64_t DIFFICULTY_LOWER_THRESHOLD_NS = 1200 * NANOS_PER_SECOND;
// From the economy fork on: the measured window is clamped to a quarter and to
// four times the expected window.
constexpr int64_t RETARGET_CLAMP_FACTOR = 4;
// Blocks whose timestamps form the median time past.
constexpr int64_t MEDIAN_TIME_WINDOW = 11;
// How far a block timestamp may lie ahead of the checking node's clock: 2 hours.
constexpr int64_t MAX_FUTURE_NS = 7'200'000'000'000;
// Compact encoding: sign bit and mantissa mask.
constexpr uint32_t COMPACT_SIGN_BIT = 0x00800000;
constexpr uint32_t COMPACT_MANTISSA_MASK = 0x007fffff;

// An exact signed integer of arbitrary size (OpenSSL BIGNUM underneath), used
// for targets, hashes read as numbers, and work. Value semantics; ordered by
// numeric value, so fork choice compares chain work with the usual operators.
// Allocation failure inside OpenSSL aborts the process: it is not a rule
// outcome the ledger could report.
class BigInt {
 public:
  BigInt();  // zero
  explicit BigInt(int64_t v);
  BigInt(const BigInt& other);
  // A moved-from value stays valid (with an unspecified value).
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt() = default;

  // The non-negative integer whose big-endian bytes these are (a 32-byte hash
  // read as a 256-bit number).
  static BigInt FromBytes(const uint8_t* data, size_t n);
  static BigInt FromHash(const Hash32& h) { return FromBytes(h.data(), h.size()); }
  // 2^bits, bits >= 0.
  static BigInt Pow2(int bits);
  // Reads decimal digits with an optional leading "-"; false on malformed text.
  static bool FromDecimal(const std::string& text, BigInt* out);

  int Sign() const;  // -1, 0 or 1
  bool IsZero() const { return Sign() == 0; }
  bool IsNegative() const { return Sign() < 0; }
  // Big-endian bytes of the magnitude without leading zeros (empty for zero).
  std::vector<uint8_t> MagnitudeBytes() const;
  // Number of bytes of the magnitude without leading zeros.
  size_t MagnitudeByteLen() const;
  std::string ToDecimal() const;

  BigInt operator+(const BigInt& o) const;
  BigInt operator-(const BigInt& o) const;
  BigInt operator*(const BigInt& o) const;
  // Quotient truncated toward zero. Division by zero gives zero (callers never
  // divide by zero; the result is defined so that nothing can crash).
  BigInt operator/(const BigInt& o) const;
  BigInt& operator+=(const BigInt& o);
  BigInt operator-() const;
  // Shift of the magnitude, the sign kept.
  BigInt operator<<(int bits) const;
  BigInt operator>>(int bits) const;

  bool operator==(const BigInt& o) const;
  std::strong_ordering operator<=>(const BigInt& o) const;

  const BIGNUM* get() const { return bn_.get(); }

 private:
  struct Free {
    void operator()(BIGNUM* p) const { BN_free(p); }
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

// --- Difficulty values -----------------------------------------------------

// d clamped to 1..5 (MIN_MINING_DIFFICULTY..MAX_MINING_DIFFICULTY).
int64_t clampDifficulty(int64_t d);
// d clamped to 1..32 (MIN_WORK_DIFFICULTY..MAX_WORK_DIFFICULTY).
int64_t clampWorkDifficulty(int64_t d);

// The target equivalent to d leading zero hexadecimal digits: 2^(256 - 4d),
// with d first clamped to 1..32.
BigInt hexDifficultyToTarget(int64_t d);
// The easiest target allowed: one leading zero digit, 2^252.
const BigInt& powLimit();

// --- Compact targets -------------------------------------------------------

// The top byte is an exponent E, bit 23 a sign bit, the low 23 bits a mantissa
// M. The value is M >> 8*(3-E) for E <= 3 and M * 256^(E-3) otherwise, negated
// when the sign bit is set and the value is not zero.
BigInt CompactToBig(uint32_t compact);
// The compact encoding of n (0 for zero). The exponent byte is the magnitude's
// byte length, truncated to 8 bits for a magnitude longer than 255 bytes.
uint32_t BigToCompact(const BigInt& n);
// True exactly when 1 <= d <= 2^32-1, the sign bit of d is clear, its target
// is above zero and not above the proof-of-work limit, and encoding that
// target gives d back.
bool canonicalNBits(int64_t d);
// True exactly when the target of nBits is positive and the hash, read as a
// big-endian 256-bit number, is strictly below it.
bool hashMeetsTarget(uint32_t nBits, const Hash32& hash);

// The target of one compact value, decoded once so a search loop compares
// each hash with a plain byte comparison. Meets(h) == hashMeetsTarget(nBits, h).
class CompactTargetCheck {
 public:
  explicit CompactTargetCheck(uint32_t nBits);
  bool Meets(const Hash32& hash) const;

 private:
  enum class Kind { kNever, kAlways, kBelow };
  Kind kind_ = Kind::kNever;
  Hash32 bound_{};  // the target as 32 big-endian bytes (kind kBelow)
};

// --- Leading-zero proofs (below the economy fork) ---------------------------

// True when the lower-case hexadecimal form of the hash begins with d "0"
// characters (d between 0 and 64; false outside that range).
bool hashHasLeadingZeroDigits(const Hash32& hash, int64_t d);

// The proof rule below the economy fork: false for a difficulty outside 1..32;
// otherwise true exactly when the hash of the block with timestamp 0, this
// nonce, previous hash, transaction list (absent stays absent) and difficulty,
// and mining time 0, begins with difficulty "0" digits. The proof therefore
// covers neither the real timestamp nor the mining time of the block.
bool ValidProof(int64_t nonce, const Hash32& previousHash, const std::vector<TransactionPtr>& transactions,
                bool hasTransactions, int64_t difficulty);

// The proof rule of a complete block at this height, either regime. From the
// economy fork on the difficulty must be canonical and the hash of the whole
// block must meet its target.
bool blockPoWValid(const Block& b, int64_t height);
// The same verdict from the block's own encoding (`text`, the bytes
// MarshalJSON gives for b) and its hash, for a caller that encoded the block
// already (blockPoWValid encodes it and asks this; see ProofRule::CoveredHash).
bool blockPoWValidFromText(const Block& b, int64_t height, std::string_view text, const Hash32& blockHash);

// The proof rule of both regimes in one place, for a difficulty at a height,
// so that a search tests exactly what validation tests: which block the hash
// is taken of, and what the hash must meet.
class ProofRule {
 public:
  // economy: the compact-target regime (heights from the economy fork on).
  ProofRule(int64_t difficulty, bool economy);
  static ProofRule At(int64_t difficulty, int64_t height) { return ProofRule(difficulty, height >= economyForkHeight()); }
  // The block the proof covers: below the economy fork the block with
  // timestamp 0 and mining time 0 (and a list with entries never written
  // null); from the fork on the block as it stands.
  Block Covered(const Block& b) const;
  // The hash of Covered(b), from b's own encoding (`text`, the bytes
  // MarshalJSON gives for b) and its hash, without copying or encoding the
  // block again: below the fork the covered bytes are that text with the
  // timestamp and the mining time written 0.
  Hash32 CoveredHash(const Block& b, std::string_view text, const Hash32& blockHash) const;
  // False for a difficulty no hash can meet in this regime (outside 1..32
  // below the fork; not canonical from it on).
  bool Satisfiable() const { return satisfiable_; }
  bool Meets(const Hash32& hash) const;

 private:
  bool economy_;
  bool satisfiable_;
  int64_t digits_;
  CompactTargetCheck target_;
};

// --- Retargeting -------------------------------------------------------------

// From the economy fork on: prev scaled by the measured window actualNS over
// the expected window expectedNS, the measured window first clamped to a
// quarter and four times the expected one; the result is kept between 1 and
// the proof-of-work limit.
BigInt adjustTarget(const BigInt& prev, int64_t actualNS, int64_t expectedNS);

// The difficulty field that the block at `height` must carry, from the economy
// fork on; 0 when height is below the fork height, below 1, or beyond the
// number of blocks in chain (the block at height-1 must exist).
int64_t expectedDifficulty(std::span<const BlockPtr> chain, int64_t height);
// The same from a part of a chain: blocks[k] is the block at firstHeight + k.
// The part must hold the blocks at height-1 and height-10 when the rule reads
// them; 0 when it does not.
int64_t expectedDifficultyAt(std::span<const BlockPtr> blocks, int64_t firstHeight, int64_t height);

// Below the economy fork: the node's difficulty after the chain's last block,
// stepped from currentDifficulty by one when the chain length is a non-zero
// multiple of ten and the last ten blocks' span (nine intervals) is below 300
// or above 1200 seconds. Pure, like everything here: the ledger logs a step
// (DifficultyStepLine) when its own difficulty changes after an append.
int64_t adjustDifficulty(std::span<const BlockPtr> chain, int64_t currentDifficulty);

// "Difficulty increased: a -> b" or "Difficulty decreased: a -> b"; empty
// when the two are equal.
std::string DifficultyStepLine(int64_t from, int64_t to);

// The difficulty for the block after the chain's tip: the stepped leading-zero
// difficulty while the next height is below the economy fork, the expected
// compact target from it on. Called right after a block is appended.
int64_t nextDifficulty(std::span<const BlockPtr> chain, int64_t currentDifficulty);

// The node's difficulty for a chain that was loaded or adopted: 3 for an empty
// chain; below the fork, the last block's difficulty clamped to 1..5 and then
// stepped as after an append; from the fork on, the expected compact target.
int64_t syncDifficultyFromChain(std::span<const BlockPtr> chain);

// --- Timestamps ------------------------------------------------------------

// The median of the last min(11, n) block timestamps (for an even count the
// later of the two middle values); 0 for an empty chain.
int64_t medianTimePast(std::span<const BlockPtr> chain);

// True exactly when chainPrefix is not empty, ts is strictly later than its
// last block and than its median time past, and ts <= nowNS + MAX_FUTURE_NS.
bool timestampLegal(std::span<const BlockPtr> chainPrefix, int64_t ts, int64_t nowNS);

// --- Work --------------------------------------------------------------------

// Below the economy fork: 16^clampWorkDifficulty(d). From it on: 0 when the
// compact target is not positive, else 2^256 / (target + 1), truncating.
BigInt blockWork(const Block& b, int64_t height);
// The sum of blockWork over every block, genesis included, each at its index.
BigInt chainWork(std::span<const BlockPtr> chain);
// The sum of blockWork over blocks that lie at heights firstHeight, firstHeight+1, ...
BigInt chainWorkFrom(std::span<const BlockPtr> blocks, int64_t firstHeight);

}  // namespace varnak
