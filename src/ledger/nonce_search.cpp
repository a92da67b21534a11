#include "ledger/nonce_search.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "crypto/sha256.h"

namespace varnak {

namespace {

// Failed attempts are added to the shared counter in batches of this many.
constexpr int64_t kMissesPerReport = 1024;
// A long text is hashed in slices of this many blocks (16 KiB), and its
// attempt abandoned between slices once a smaller nonce has been found: with a
// candidate of 500 KB one attempt takes a third of a millisecond.
constexpr size_t kBlocksPerSlice = 256;
constexpr int64_t kNoNonce = std::numeric_limits<int64_t>::max();

// Adds step to the decimal number in digits[0..len) in place; false when the
// sum needs more digits (the digits are then of no use).
bool AddToDigits(uint8_t* digits, size_t len, uint64_t step) {
  size_t i = len;
  while (step != 0) {
    if (i == 0) return false;
    --i;
    const uint64_t v = static_cast<uint64_t>(digits[i] - '0') + step;
    digits[i] = static_cast<uint8_t>('0' + v % 10);
    step = v / 10;
  }
  return true;
}

// What every search thread reads: the text, the state after the prefix's
// whole blocks, the test and the answer so far.
struct SearchShared {
  std::string_view head;  // the prefix after its whole blocks (under 64 bytes)
  std::string_view suffix;
  uint64_t hashedBytes = 0;  // the prefix bytes already in `midstate`
  Sha256State midstate{};
  const HashTest* meets = nullptr;
  std::atomic<int64_t>* misses = nullptr;
  std::atomic<int64_t> best{kNoNonce};
};

// One thread's padded text after the hashed blocks: head, nonce digits,
// suffix, SHA-256 padding. Between attempts only the digits change; the
// layout is redone when their count changes.
class AttemptText {
 public:
  explicit AttemptText(const SearchShared& s) : s_(s) {}

  void Set(int64_t nonce) {
    char text[24];
    const auto res = std::to_chars(text, text + sizeof text, nonce);
    const size_t digits = static_cast<size_t>(res.ptr - text);
    if (digits != digits_) Layout(digits);
    std::memcpy(bytes_.data() + s_.head.size(), text, digits);
  }

  // The nonce moved on by step to `nonce`.
  void Advance(int64_t nonce, uint64_t step) {
    if (!AddToDigits(bytes_.data() + s_.head.size(), digits_, step)) Set(nonce);
  }

  const uint8_t* data() const { return bytes_.data(); }
  size_t blocks() const { return bytes_.size() / SHA256_BLOCK_BYTES; }

 private:
  void Layout(size_t digits) {
    digits_ = digits;
    const size_t text = s_.head.size() + digits + s_.suffix.size();
    const uint64_t total = s_.hashedBytes + text;
    bytes_.resize(text + Sha256PaddingBytes(total));
    std::memcpy(bytes_.data(), s_.head.data(), s_.head.size());
    std::memcpy(bytes_.data() + s_.head.size() + digits, s_.suffix.data(), s_.suffix.size());
    Sha256WritePadding(bytes_.data() + text, total);
  }

  const SearchShared& s_;
  std::vector<uint8_t> bytes_;
  size_t digits_ = 0;
};

void SearchFrom(SearchShared& s, int64_t first, int64_t step) {
  AttemptText text(s);
  int64_t nonce = first;
  text.Set(nonce);
  int64_t misses = 0;
  while (nonce < s.best.load(std::memory_order_relaxed)) {
    Sha256State state = s.midstate;
    const uint8_t* at = text.data();
    size_t left = text.blocks();
    while (left > kBlocksPerSlice) {
      Sha256Compress(state, at, kBlocksPerSlice);
      at += kBlocksPerSlice * SHA256_BLOCK_BYTES;
      left -= kBlocksPerSlice;
      if (nonce > s.best.load(std::memory_order_relaxed)) break;
    }
    if (nonce > s.best.load(std::memory_order_relaxed)) break;
    Sha256Compress(state, at, left);
    if ((*s.meets)(Sha256Digest(state))) {
      int64_t cur = s.best.load();
      while (nonce < cur && !s.best.compare_exchange_weak(cur, nonce)) {
      }
      break;
    }
    if (++misses == kMissesPerReport) {
      s.misses->fetch_add(misses, std::memory_order_relaxed);
      misses = 0;
    }
    if (nonce > kNoNonce - step) break;
    nonce += step;
    text.Advance(nonce, static_cast<uint64_t>(step));
  }
  s.misses->fetch_add(misses, std::memory_order_relaxed);
}

}  // namespace

std::optional<int64_t> SearchSmallestNonce(std::string_view prefix, std::string_view suffix, const HashTest& meets,
                                           unsigned threads, std::atomic<int64_t>& misses) {
  SearchShared s;
  const size_t fixedBlocks = prefix.size() / SHA256_BLOCK_BYTES;
  s.hashedBytes = fixedBlocks * SHA256_BLOCK_BYTES;
  s.head = prefix.substr(s.hashedBytes);
  s.suffix = suffix;
  s.midstate = Sha256InitialState();
  Sha256Compress(s.midstate, reinterpret_cast<const uint8_t*>(prefix.data()), fixedBlocks);
  s.meets = &meets;
  s.misses = &misses;

  const int64_t step = std::max(1u, threads);
  std::vector<std::thread> others;
  others.reserve(static_cast<size_t>(step - 1));
  for (int64_t t = 1; t < step; ++t) others.emplace_back([&s, t, step] { SearchFrom(s, t, step); });
  SearchFrom(s, 0, step);
  for (auto& t : others) t.join();
  const int64_t best = s.best.load();
  if (best == kNoNonce) return std::nullopt;
  return best;
}

}  // namespace varnak
