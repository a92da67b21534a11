/*
 * Turns a block's difficulty field into a test on its hash, picks the difficulty of the next
 * block, and adds up work for comparing chains. Compact values are decoded to exact big integers,
 * scaled or compared there, and encoded again; leading-zero difficulties stay small integers
 * stepped by one. The proof checks go through one rule object, which decides both the bytes that
 * are hashed and what the hash must meet. State kept between calls is limited to constants built
 * on first use and two per-thread scratch objects, so no order of calls is needed.
 */
#include "ledger/pow.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/wrapping.h"
#include "ledger/forks.h"

namespace varnak {
namespace {

// The caller owns the result. BigInt hands it to its unique_ptr, and every constructor and
// assignment keeps that pointer non-null, so the arithmetic below never tests for null.
BIGNUM* NewBn() {
  BIGNUM* p = BN_new();
  // Out of memory inside OpenSSL: no rule outcome can be reported for it.
  if (p == nullptr) std::abort();
  return p;
}

// Wraps the OpenSSL calls that return 1 on success. A result left half computed must not go on to
// decide whether a block is valid, so the process stops instead.
void Check(int ok) {
  if (ok != 1) std::abort();
}

// One context per thread: BN_CTX is scratch space and may not be shared.
BN_CTX* Ctx() {
  // The destructor runs at thread exit, so each thread that multiplies or divides frees its own
  // context. BN_CTX_free accepts the null of a thread that never got one.
  struct Holder {
    BN_CTX* ctx = nullptr;
    ~Holder() { BN_CTX_free(ctx); }
  };
  thread_local Holder h;
  if (h.ctx == nullptr) {
    h.ctx = BN_CTX_new();
    if (h.ctx == nullptr) std::abort();
  }
  return h.ctx;
}


BigInt FromInt128(__int128 v) {
  const bool neg = v < 0;
  // Negating after the cast to unsigned also covers the lowest value, -2^127, whose magnitude does
  // not fit the signed type.
  unsigned __int128 mag = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::array<uint8_t, 16> bytes{};
  // Filled from the last byte backwards because FromBytes reads big-endian: 258 ends in the bytes
  // 01 02.
  for (int i = 15; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(mag & 0xff);
    mag >>= 8;
  }
  BigInt r = BigInt::FromBytes(bytes.data(), bytes.size());
  return neg ? -r : r;
}

const BigInt& TwoTo256() {
  static const BigInt v = BigInt::Pow2(256);
  return v;
}

}  // namespace

// --- BigInt -----------------------------------------------------------------

BigInt::BigInt() : bn_(NewBn()) {}

BigInt::BigInt(int64_t v) : bn_(NewBn()) {
  // The unsigned negation gives 2^63 for the smallest int64_t, where a signed one would overflow.
  const uint64_t mag = v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  Check(BN_set_word(bn_.get(), mag));
  if (v < 0) BN_set_negative(bn_.get(), 1);
}

BigInt::BigInt(const BigInt& other) : bn_(BN_dup(other.get())) {
  if (!bn_) std::abort();
}

BigInt& BigInt::operator=(const BigInt& other) {
  if (this != &other) {
    if (BN_copy(bn_.get(), other.get()) == nullptr) std::abort();
  }
  return *this;
}

// Swapping with a fresh zero, rather than taking the pointer, leaves the source holding a number
// that can still be used. The allocation cannot throw: it aborts on failure, which fits noexcept.
BigInt::BigInt(BigInt&& other) noexcept : bn_(NewBn()) { std::swap(bn_, other.bn_); }

BigInt& BigInt::operator=(BigInt&& other) noexcept {
  // The source receives this object's old number, so neither side ever becomes null, and a move
  // onto itself changes nothing.
  std::swap(bn_, other.bn_);
  return *this;
}

BigInt BigInt::FromBytes(const uint8_t* data, size_t n) {
  BigInt r;
  if (BN_bin2bn(data, static_cast<int>(n), r.bn_.get()) == nullptr) std::abort();
  return r;
}

BigInt BigInt::Pow2(int bits) {
  BigInt r;
  Check(BN_set_bit(r.bn_.get(), bits < 0 ? 0 : bits));
  return r;
}

bool BigInt::FromDecimal(const std::string& text, BigInt* out) {
  if (text.empty() || text == "-") return false;
  // BN_dec2bn stops at the first character that is no digit and keeps what it read, so "12x" would
  // pass as 12 without this loop. *out is written only on success.
  for (size_t i = (text[0] == '-' ? 1 : 0); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  BIGNUM* p = nullptr;
  if (BN_dec2bn(&p, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(p);
    return false;
  }
  out->bn_.reset(p);
  return true;
}

int BigInt::Sign() const {
  if (BN_is_zero(get())) return 0;
  return BN_is_negative(get()) ? -1 : 1;
}

std::vector<uint8_t> BigInt::MagnitudeBytes() const {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(get())));
  // Zero has no magnitude bytes, so the vector stays empty. Callers that index the bytes must rule
  // out zero first, as BigToCompact does.
  if (!out.empty()) BN_bn2bin(get(), out.data());
  return out;
}

size_t BigInt::MagnitudeByteLen() const { return static_cast<size_t>(BN_num_bytes(get())); }

std::string BigInt::ToDecimal() const {
  char* s = BN_bn2dec(get());
  if (s == nullptr) std::abort();
  std::string out(s);
  // The text comes from OpenSSL's allocator and has to go back to it, not to free or delete.
  OPENSSL_free(s);
  return out;
}

BigInt BigInt::operator+(const BigInt& o) const {
  BigInt r;
  Check(BN_add(r.bn_.get(), get(), o.get()));
  return r;
}

BigInt BigInt::operator-(const BigInt& o) const {
  BigInt r;
  Check(BN_sub(r.bn_.get(), get(), o.get()));
  return r;
}

BigInt BigInt::operator*(const BigInt& o) const {
  BigInt r;
  Check(BN_mul(r.bn_.get(), get(), o.get(), Ctx()));
  return r;
}

BigInt BigInt::operator/(const BigInt& o) const {
  BigInt r;
  // BN_div reports an error for a zero divisor, which Check would turn into an abort. Returning r,
  // still zero, comes first for that reason.
  if (o.IsZero()) return r;
  Check(BN_div(r.bn_.get(), nullptr, get(), o.get(), Ctx()));
  return r;
}

BigInt& BigInt::operator+=(const BigInt& o) {
  Check(BN_add(bn_.get(), get(), o.get()));
  return *this;
}

BigInt BigInt::operator-() const {
  BigInt r(*this);
  // Zero is skipped so that it never carries a minus sign.
  if (!r.IsZero()) BN_set_negative(r.bn_.get(), IsNegative() ? 0 : 1);
  return r;
}

BigInt BigInt::operator<<(int bits) const {
  BigInt r;
  Check(BN_lshift(r.bn_.get(), get(), bits < 0 ? 0 : bits));
  return r;
}

BigInt BigInt::operator>>(int bits) const {
  BigInt r;
  Check(BN_rshift(r.bn_.get(), get(), bits < 0 ? 0 : bits));
  // A small negative number can shift down to nothing, as -1 >> 3 does; the sign is cleared so the
  // result is a plain zero. Since only the magnitude moves, -5 >> 1 is -2, not -3.
  if (r.IsZero()) BN_set_negative(r.bn_.get(), 0);
  return r;
}

bool BigInt::operator==(const BigInt& o) const { return BN_cmp(get(), o.get()) == 0; }

std::strong_ordering BigInt::operator<=>(const BigInt& o) const {
  const int c = BN_cmp(get(), o.get());
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// --- Difficulty values ---------------------------------------------------------

int64_t clampDifficulty(int64_t d) { return std::clamp(d, MIN_MINING_DIFFICULTY, MAX_MINING_DIFFICULTY); }

int64_t clampWorkDifficulty(int64_t d) { return std::clamp(d, MIN_WORK_DIFFICULTY, MAX_WORK_DIFFICULTY); }

// After the clamp the exponent lies between 128 (d = 32) and 252 (d = 1), so the narrowing to int
// loses nothing.
BigInt hexDifficultyToTarget(int64_t d) { return BigInt::Pow2(static_cast<int>(256 - 4 * clampWorkDifficulty(d))); }

const BigInt& powLimit() {
  static const BigInt limit = hexDifficultyToTarget(1);
  return limit;
}

// --- Compact targets -------------------------------------------------------------

BigInt CompactToBig(uint32_t compact) {
  const uint32_t mantissa = compact & COMPACT_MANTISSA_MASK;
  const uint32_t exponent = compact >> 24;
  BigInt r;
  // Small exponents drop low mantissa bytes: exponent 2 with mantissa 0x123456 gives 0x1234.
  // Exponent 0 shifts all 23 bits out and gives zero.
  if (exponent <= 3) {
    r = BigInt(static_cast<int64_t>(mantissa >> (8 * (3 - exponent))));
  } else {
    r = BigInt(static_cast<int64_t>(mantissa)) << static_cast<int>(8 * (exponent - 3));
  }
  if ((compact & COMPACT_SIGN_BIT) != 0 && !r.IsZero()) r = -r;
  return r;
}

// Keeps only the top two or three bytes, so the encoding rounds the magnitude down: 0x12345678
// becomes 0x04123456, which decodes to 0x12345600.
uint32_t BigToCompact(const BigInt& n) {
  if (n.IsZero()) return 0;
  const std::vector<uint8_t> mag = n.MagnitudeBytes();
  uint64_t exponent = mag.size();
  uint64_t mantissa = 0;
  if (exponent <= 3) {
    for (uint8_t b : mag) mantissa = (mantissa << 8) | b;
    // A short magnitude is moved to the top of the mantissa, undoing the right shift in
    // CompactToBig: 5 becomes 0x01050000.
    mantissa <<= 8 * (3 - exponent);
  } else {
    mantissa = (uint64_t{mag[0]} << 16) | (uint64_t{mag[1]} << 8) | mag[2];
  }
  // A leading byte of 0x80 or more would be read as the sign bit, so the mantissa gives up a byte
  // and the exponent grows by one. The value 0x80 becomes 0x02008000, not 0x01800000.
  if ((mantissa & COMPACT_SIGN_BIT) != 0) {
    mantissa >>= 8;
    exponent += 1;
  }
  uint32_t compact = static_cast<uint32_t>(exponent << 24) | static_cast<uint32_t>(mantissa);
  if (n.IsNegative()) compact |= COMPACT_SIGN_BIT;
  return compact;
}

bool canonicalNBits(int64_t d) {
  // The range is checked before the cast; otherwise a wider value would be cut to 32 bits and
  // judged as a different target.
  if (d < 1 || d > int64_t{0xFFFFFFFF}) return false;
  const uint32_t nBits = static_cast<uint32_t>(d);
  if ((nBits & COMPACT_SIGN_BIT) != 0) return false;
  const BigInt target = CompactToBig(nBits);
  if (target.Sign() <= 0 || target > powLimit()) return false;
  // Several encodings can name one target, and only the one BigToCompact produces is accepted.
  // 0x04001234 decodes to 0x123400, which encodes as 0x03123400, so the first form is refused.
  return BigToCompact(target) == nBits;
}

bool hashMeetsTarget(uint32_t nBits, const Hash32& hash) {
  const BigInt target = CompactToBig(nBits);
  if (target.Sign() <= 0) return false;
  return BigInt::FromHash(hash) < target;
}

CompactTargetCheck::CompactTargetCheck(uint32_t nBits) {
  const BigInt target = CompactToBig(nBits);
  if (target.Sign() <= 0) {
    kind_ = Kind::kNever;
    return;
  }
  const std::vector<uint8_t> mag = target.MagnitudeBytes();
  if (mag.size() > bound_.size()) {
    // Above every 256-bit number: each hash is below it.
    kind_ = Kind::kAlways;
    return;
  }
  kind_ = Kind::kBelow;
  // The bytes are right-aligned and the front stays zero, so each lines up with the hash byte of
  // the same weight. 2^240 has 31 bytes and gets one zero in front.
  std::copy(mag.begin(), mag.end(), bound_.begin() + static_cast<std::ptrdiff_t>(bound_.size() - mag.size()));
}

bool CompactTargetCheck::Meets(const Hash32& hash) const {
  switch (kind_) {
    case Kind::kNever: return false;
    case Kind::kAlways: return true;
    // memcmp compares unsigned bytes from the front, which for equally long big-endian numbers is
    // numeric order. An equal hash fails, as in hashMeetsTarget.
    case Kind::kBelow: return std::memcmp(hash.data(), bound_.data(), hash.size()) < 0;
  }
  return false;
}

// --- Leading-zero proofs -----------------------------------------------------------

bool hashHasLeadingZeroDigits(const Hash32& hash, int64_t d) {
  if (d < 0 || d > 64) return false;
  // Each byte holds two digits, the high half first. With d = 3 a hash starting 00 0f passes; with
  // d = 4 it fails on the low half of the second byte.
  for (int64_t i = 0; i < d; ++i) {
    const uint8_t byte = hash[static_cast<size_t>(i / 2)];
    const uint8_t nibble = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0f);
    if (nibble != 0) return false;
  }
  return true;
}

// The initializers depend on the member order in the class: satisfiable_ reads economy_, and
// target_ reads both. When the rule is not satisfiable, or not compact, target_ is built from 0,
// which no hash meets, so a difficulty too wide for 32 bits is never truncated into a usable
// target.
ProofRule::ProofRule(int64_t difficulty, bool economy)
    : economy_(economy),
      satisfiable_(economy_ ? canonicalNBits(difficulty)
                            : difficulty >= MIN_WORK_DIFFICULTY && difficulty <= MAX_WORK_DIFFICULTY),
      digits_(difficulty),
      target_(economy_ && satisfiable_ ? static_cast<uint32_t>(difficulty) : 0u) {}

Block ProofRule::Covered(const Block& b) const {
  if (economy_) return b;
  Block candidate = b;
  candidate.timestamp = 0;
  candidate.miningTime = 0;
  // As in Block::NewBlock: a list with entries is never written null.
  candidate.hasTransactions = b.hasTransactions || !b.transactions.empty();
  return candidate;
}

Hash32 ProofRule::CoveredHash(const Block& b, std::string_view text, const Hash32& blockHash) const {
  if (economy_) return blockHash;
  // The covered block writes its entries where the block itself writes null.
  if (!b.hasTransactions && !b.transactions.empty()) return Covered(b).Hash();
  // The writer puts the timestamp first and the mining time last; no byte of
  // a text value is an unescaped quote, so the keys are found where they stand.
  static constexpr std::string_view kNonce = ",\"nonce\":";
  static constexpr std::string_view kMiningTime = ",\"mining_time\":";
  // Everything from the nonce key up to the mining time key is copied unchanged, and only the two
  // ends are written anew: {"timestamp":17,"nonce":5,...,"mining_time":9} is hashed as
  // {"timestamp":0,"nonce":5,...,"mining_time":0}. A change to the writer's field order or key
  // names has to be matched here, or the hash differs from Covered(b).Hash().
  const size_t nonceAt = text.find(kNonce);
  const size_t miningTimeAt = text.rfind(kMiningTime);
  if (nonceAt == std::string_view::npos || miningTimeAt == std::string_view::npos || miningTimeAt < nonceAt)
    return Covered(b).Hash();
  thread_local std::string covered;
  covered.assign("{\"timestamp\":0");
  covered.append(text.substr(nonceAt, miningTimeAt - nonceAt));
  covered.append(",\"mining_time\":0}");
  const Hash32 h = Sha256(covered);
  // The buffer is reused by the thread's later calls, but one huge block should not pin its memory
  // for the life of the thread.
  if (covered.capacity() > ScratchJsonWriter::kKeepBytes) covered = std::string();
  return h;
}

bool ProofRule::Meets(const Hash32& hash) const {
  // Needed even though the digit test has its own range: below the fork a difficulty of 0 would
  // ask for no zero digits and let every hash through.
  if (!satisfiable_) return false;
  return economy_ ? target_.Meets(hash) : hashHasLeadingZeroDigits(hash, digits_);
}

bool ValidProof(int64_t nonce, const Hash32& previousHash, const std::vector<TransactionPtr>& transactions,
                bool hasTransactions, int64_t difficulty) {
  Block b;
  b.nonce = nonce;
  b.previousHash = previousHash;
  b.transactions = transactions;
  b.hasTransactions = hasTransactions;
  b.difficulty = difficulty;
  const ProofRule rule(difficulty, /*economy=*/false);
  // Timestamp and mining time need no setting above, since Covered writes both as 0. Testing
  // Satisfiable first spares encoding and hashing when no hash could pass.
  return rule.Satisfiable() && rule.Meets(rule.Covered(b).Hash());
}

bool blockPoWValidFromText(const Block& b, int64_t height, std::string_view text, const Hash32& blockHash) {
  const ProofRule rule = ProofRule::At(b.difficulty, height);
  return rule.Satisfiable() && rule.Meets(rule.CoveredHash(b, text, blockHash));
}

bool blockPoWValid(const Block& b, int64_t height) {
  ScratchJsonWriter w;
  b.WriteJSON(*w);
  return blockPoWValidFromText(b, height, w->str(), Sha256(w->str()));
}

// --- Retargeting ---------------------------------------------------------------------

BigInt adjustTarget(const BigInt& prev, int64_t actualNS, int64_t expectedNS) {
  // 128-bit so that four times a huge expected window cannot overflow.
  const __int128 expected = std::max<__int128>(expectedNS, 1);
  __int128 actual = actualNS;
  // For an expected window of 600 s, a measured 100 s counts as 150 s and 4000 s as 2400 s. A
  // negative window, from timestamps running backwards, is raised to the quarter as well.
  actual = std::max<__int128>(actual, expected / RETARGET_CLAMP_FACTOR);
  actual = std::min<__int128>(actual, expected * RETARGET_CLAMP_FACTOR);
  actual = std::max<__int128>(actual, 1);
  // Multiplying before dividing matters: 300 / 600 alone would truncate to 0, while 1000 * 300 /
  // 600 gives 500.
  BigInt next = prev * FromInt128(actual) / FromInt128(expected);
  // Repeated shrinking could truncate the target to 0, which no hash can be below.
  if (next.Sign() <= 0) next = BigInt(1);
  if (next > powLimit()) next = powLimit();
  return next;
}

int64_t expectedDifficulty(std::span<const BlockPtr> chain, int64_t height) {
  return expectedDifficultyAt(chain, 0, height);
}

int64_t expectedDifficultyAt(std::span<const BlockPtr> blocks, int64_t firstHeight, int64_t height) {
  const int64_t fork = economyForkHeight();
  // The height just past the last block is allowed, as it needs only its predecessor: ten blocks
  // from firstHeight 100 cover 100 to 109, and 110 can still be answered.
  if (height < fork || height < 1 || height - 1 < firstHeight ||
      height - firstHeight > static_cast<int64_t>(blocks.size()))
    return 0;
  const Block& prev = *blocks[static_cast<size_t>(height - 1 - firstHeight)];
  // A last difficulty of 3 gives the target 2^244, encoded as 0x1f100000.
  if (height == fork) {
    // The first compact target is equivalent to the last leading-zero difficulty.
    return BigToCompact(hexDifficultyToTarget(clampWorkDifficulty(prev.difficulty)));
  }
  // Windows are counted from the fork, not from genesis: with a fork at 25 the target is
  // recomputed at 35, 45 and so on, and the heights between repeat their predecessor's bits.
  if ((height - fork) % DIFFICULTY_ADJUSTMENT_INTERVAL != 0) return prev.difficulty;
  // height >= fork + 10 >= 11 here, so the window's first block exists in a
  // whole chain. The span covers nine intervals and is compared with ten
  // intervals' worth.
  if (height - DIFFICULTY_ADJUSTMENT_INTERVAL < firstHeight) return 0;
  // For height 110 the window runs from block 100 to block 109. Blocks exactly 60 s apart
  // therefore measure 540 s, which scales the target to nine tenths.
  const Block& first = *blocks[static_cast<size_t>(height - DIFFICULTY_ADJUSTMENT_INTERVAL - firstHeight)];
  const BigInt next = adjustTarget(CompactToBig(static_cast<uint32_t>(prev.difficulty)),
                                   WrapSub(prev.timestamp, first.timestamp), EXPECTED_WINDOW_NS);
  return BigToCompact(next);
}

int64_t adjustDifficulty(std::span<const BlockPtr> chain, int64_t currentDifficulty) {
  const int64_t n = static_cast<int64_t>(chain.size());
  const int64_t d = currentDifficulty;
  if (n < DIFFICULTY_ADJUSTMENT_INTERVAL || n % DIFFICULTY_ADJUSTMENT_INTERVAL != 0) return d;
  // With 20 blocks this is the time from block 10 to block 19.
  const int64_t span = WrapSub(chain[static_cast<size_t>(n - 1)]->timestamp,
                               chain[static_cast<size_t>(n - DIFFICULTY_ADJUSTMENT_INTERVAL)]->timestamp);
  // Both thresholds are strict, so a span of exactly 300 s or 1200 s leaves d alone. The bounds
  // only stop further steps and do not clamp: a d of 7 stays 7 after a short window and becomes 6
  // after a long one.
  if (span < DIFFICULTY_RAISE_THRESHOLD_NS && d < MAX_MINING_DIFFICULTY) return d + 1;
  if (span > DIFFICULTY_LOWER_THRESHOLD_NS && d > MIN_MINING_DIFFICULTY) return d - 1;
  return d;
}

std::string DifficultyStepLine(int64_t from, int64_t to) {
  if (to > from) return fmt::format("Difficulty increased: {} -> {}", from, to);
  if (to < from) return fmt::format("Difficulty decreased: {} -> {}", from, to);
  return {};
}

int64_t nextDifficulty(std::span<const BlockPtr> chain, int64_t currentDifficulty) {
  const int64_t n = static_cast<int64_t>(chain.size());
  // Genesis has height 0, so the chain length is the height of the next block. At a length equal
  // to the fork height the compact rule already applies.
  if (n < economyForkHeight()) return adjustDifficulty(chain, currentDifficulty);
  return expectedDifficulty(chain, n);
}

int64_t syncDifficultyFromChain(std::span<const BlockPtr> chain) {
  const int64_t n = static_cast<int64_t>(chain.size());
  // Comes before the fork test because expectedDifficulty answers 0 for height 0, which is no
  // usable difficulty.
  if (n == 0) return MINING_DIFFICULTY;
  if (n < economyForkHeight()) {
    // Each block stores the difficulty it was mined with, so this reproduces
    // the value the node had right after appending the last block.
    return adjustDifficulty(chain, clampDifficulty(chain.back()->difficulty));
  }
  return expectedDifficulty(chain, n);
}

// --- Timestamps ------------------------------------------------------------------------

int64_t medianTimePast(std::span<const BlockPtr> chain) {
  const size_t k = std::min(chain.size(), static_cast<size_t>(MEDIAN_TIME_WINDOW));
  if (k == 0) return 0;
  std::array<int64_t, MEDIAN_TIME_WINDOW> ts{};
  // Copies the last k timestamps; for 14 blocks these are indexes 3 to 13. Only those k slots are
  // sorted, so the unused zeros cannot enter the median.
  for (size_t i = 0; i < k; ++i) ts[i] = chain[chain.size() - k + i]->timestamp;
  std::sort(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(k));
  return ts[k / 2];
}

bool timestampLegal(std::span<const BlockPtr> chainPrefix, int64_t ts, int64_t nowNS) {
  if (chainPrefix.empty()) return false;
  if (ts <= chainPrefix.back()->timestamp) return false;
  // Not implied by the test before it, since nothing here requires the prefix to be in time order:
  // after timestamps 50, 40, 5 the last is 5 but the median is 40.
  if (ts <= medianTimePast(chainPrefix)) return false;
  return ts <= WrapAdd(nowNS, MAX_FUTURE_NS);
}

// --- Work ----------------------------------------------------------------------------------

BigInt blockWork(const Block& b, int64_t height) {
  if (height < economyForkHeight()) {
    return BigInt(1) << static_cast<int>(4 * clampWorkDifficulty(b.difficulty));
  }
  const BigInt target = CompactToBig(static_cast<uint32_t>(b.difficulty));
  if (target.Sign() <= 0) return BigInt();
  // The target is positive here, so the divisor is at least 2. A target of 2^244 yields 4095, one
  // less than the 4096 of the equivalent leading-zero difficulty 3, because the quotient is
  // truncated.
  return TwoTo256() / (target + BigInt(1));
}

BigInt chainWork(std::span<const BlockPtr> chain) { return chainWorkFrom(chain, 0); }

BigInt chainWorkFrom(std::span<const BlockPtr> blocks, int64_t firstHeight) {
  // Same sum as adding blockWork block by block, with less big-number work:
  // leading-zero blocks are counted per difficulty (at most 32 kinds) and
  // multiplied out at the end; compact blocks repeat one target for a whole
  // window, so each run of equal bits costs one division and one product.
  std::array<int64_t, MAX_WORK_DIFFICULTY + 1> countByDigits{};
  const int64_t fork = economyForkHeight();
  BigInt total;
  int64_t runBits = 0;
  int64_t runLength = 0;
  int64_t runHeight = 0;
  // Adds the pending run to the total and empties it. It has to run before runBits and runHeight
  // are overwritten; with no run open it does nothing.
  auto closeRun = [&] {
    if (runLength == 0) return;
    // Work depends only on the bits from the fork on, so the run's first
    // block stands for all of them.
    const BigInt one = blockWork(*blocks[static_cast<size_t>(runHeight - firstHeight)], runHeight);
    total += runLength == 1 ? one : one * BigInt(runLength);
    runLength = 0;
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = *blocks[i];
    const int64_t height = firstHeight + static_cast<int64_t>(i);
    if (height < fork) {
      // The clamp is the one blockWork uses, and it also keeps the index within 1 to 32.
      countByDigits[static_cast<size_t>(clampWorkDifficulty(b.difficulty))] += 1;
      continue;
    }
    // Compared as 32-bit values because blockWork decodes only those bits. The length test keeps
    // the initial runBits of 0 from matching a first block whose bits are 0.
    if (runLength > 0 && static_cast<uint32_t>(b.difficulty) == static_cast<uint32_t>(runBits)) {
      ++runLength;
      continue;
    }
    closeRun();
    runBits = b.difficulty;
    runLength = 1;
    runHeight = height;
  }
  // The last run has no following block to close it and would otherwise be missing from the sum.
  closeRun();
  for (int64_t d = MIN_WORK_DIFFICULTY; d <= MAX_WORK_DIFFICULTY; ++d) {
    const int64_t count = countByDigits[static_cast<size_t>(d)];
    if (count == 0) continue;
    // Ten blocks of difficulty 3 add 10 << 12 = 40960, the same as ten times 16^3.
    total += BigInt(count) << static_cast<int>(4 * d);
  }
  return total;
}

}  // namespace varnak
