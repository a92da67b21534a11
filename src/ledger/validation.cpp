// Validation of a whole chain from elsewhere: replayed from an empty state,
// every link, proof, reward and transaction must hold. Answers only true or
// false; logs nothing and takes no lock over the walk.
//
// The walk runs in two passes with one verdict. The first pass applies every
// rule except the ECDSA checks and notes each signature to check; the second
// checks the noted signatures, spread over the machine's cores. Since the
// walk's state never depends on whether a signature verifies (a failing one
// makes the whole chain invalid), the verdict equals that of checking each
// signature in its place, and a chain broken early costs no ECDSA work.
//
// The first pass goes through the chain in windows. What a block needs that
// does not depend on the blocks before it (its hash for the next link, its
// proof, each transaction's hash, the sender's key read from its text and
// whether it derives the sender's address) is computed for a whole window on
// every core; then the rules are applied in block order with those values.
// The verdict is the same as computing each in its place: only the order of
// the rules decides which refusal is reported, and that order is kept.
//
// The state of a valid walk can be kept and continued: a chain that extends
// the covered one is judged by walking only its new blocks. The state lives
// in immutable layers shared between a chain's state and its extensions';
// each walk writes one new layer over them, and layers of similar size are
// merged, so lookups probe few layers and nothing is copied per walk beyond
// the new layer. Transactions met are kept as sorted binary hashes.
//
// Conflict resolution validates every peer's whole chain every 45 seconds, so
// the same transactions come back again and again. A transaction whose
// signature verified is remembered by its hash, which covers the key, the
// signature and every signed field: the same hash means the same signing
// payload, key and signature, hence the same outcome. Only successes are
// remembered, and the memory is bounded.
#include "ledger/validation.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/mutex.h"
#include "core/parallel.h"
#include "ledger/blockchain.h"
#include "ledger/forks.h"
#include "ledger/key_cache.h"
#include "ledger/tx_rules.h"

namespace varnak {
namespace {

// Exact sums: balances, fees and play-reward totals are added in 128 bits,
// so a sum beyond the signed 64-bit range is compared as the true number and
// never passes a balance or budget test by wrapping.
using Wide = __int128;

using TextMap = std::unordered_map<std::string, std::string>;

// The keyed tables of a walk; an absent balance is 0.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct tableMaps {
  std::unordered_map<std::string, Wide, textHash, std::equal_to<>> balances;  // by address
  TextMap landOwner;                               // cell text -> owner
  TextMap capitalOf;                               // owner -> capital cell text
  TextMap itemOwner;                               // item id -> owner
};

// A finished part of a walk's tables, never changed again, so the kept state
// of a chain and the states of its extensions share it. An entry here
// overrides the same key in older layers.
struct tableLayer : tableMaps {
  std::vector<Hash32> seen;  // sorted: transaction hashes met from the game fork on
  size_t size() const { return balances.size() + landOwner.size() + capitalOf.size() + itemOwner.size() + seen.size(); }
};
using LayerPtr = std::shared_ptr<const tableLayer>;

}  // namespace

CoveredBlocks::CoveredBlocks(const ChainList& list, const CoveredBlocks* prefix) : size_(list.size()) {
  chunks_.reserve((size_ + kChunk - 1) / kChunk);
  for (size_t begin = 0; begin < size_; begin += kChunk) {
    const size_t end = std::min(size_, begin + kChunk);
    const size_t c = begin / kChunk;
    if (prefix && c < prefix->chunks_.size()) {
      const auto& lent = prefix->chunks_[c];
      if (lent->size() == end - begin && std::equal(lent->begin(), lent->end(), list.begin() + begin)) {
        chunks_.push_back(lent);
        continue;
      }
    }
    chunks_.push_back(std::make_shared<const std::vector<BlockPtr>>(list.begin() + begin, list.begin() + end));
  }
}

CoveredBlocks::CoveredBlocks(const CoveredBlocks& prefix, std::span<const BlockPtr> more)
    : chunks_(prefix.chunks_), size_(prefix.size_ + more.size()) {
  size_t taken = 0;
  // A partial last chunk is copied and filled; full ones stay shared.
  if (!chunks_.empty() && chunks_.back()->size() < kChunk && !more.empty()) {
    auto last = std::make_shared<std::vector<BlockPtr>>(*chunks_.back());
    taken = std::min(more.size(), kChunk - last->size());
    last->insert(last->end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(taken));
    chunks_.back() = std::move(last);
  }
  for (; taken < more.size(); taken += kChunk) {
    const size_t end = std::min(more.size(), taken + kChunk);
    chunks_.push_back(std::make_shared<const std::vector<BlockPtr>>(more.begin() + static_cast<std::ptrdiff_t>(taken),
                                                                    more.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

size_t CoveredBlocks::SharedChunks(const CoveredBlocks& other) const {
  size_t n = 0;
  for (size_t c = 0; c < std::min(chunks_.size(), other.chunks_.size()); ++c) n += chunks_[c] == other.chunks_[c];
  return n;
}

class ChainWalkState {
 public:
  CoveredBlocks chain;  // the blocks covered, genesis first
  // Layers oldest first, each more than twice as large as the next newer one,
  // so a lookup probes at most about log2(entries) of them and an entry is
  // copied about as many times over the life of a chain.
  std::vector<LayerPtr> layers;
  Wide minted = 0;  // play rewards paid so far
  Wide budget = 0;  // game pool accrued so far
  std::optional<PublicKey> oracle;
  int64_t gameFork = 0;
  int64_t economyFork = 0;
};

namespace {

// The state of one walk: the layers of the state it continues (none for a
// walk from the genesis block) under the layer this walk writes. The rules
// judge each transaction against it and write its effect into it.
class walkTables final : public TxStateView, public TxStateChange {
 public:
  walkTables(const std::vector<LayerPtr>& older, const std::optional<PublicKey>& oracle)
      : older_(older), oracle_(oracle) {}

  Wide& balance(std::string_view address) {
    if (auto held = top.balances.find(address); held != top.balances.end()) return held->second;
    auto it = top.balances.emplace(std::string(address), 0).first;
    {
      for (auto l = older_.rbegin(); l != older_.rend(); ++l) {
        if (auto f = (*l)->balances.find(address); f != (*l)->balances.end()) {
          it->second = f->second;
          break;
        }
      }
    }
    return it->second;
  }
  const std::string* text(TextMap tableMaps::*table, const std::string& key) const {
    if (auto it = (top.*table).find(key); it != (top.*table).end()) return &it->second;
    for (auto l = older_.rbegin(); l != older_.rend(); ++l) {
      const TextMap& m = (**l).*table;
      if (auto it = m.find(key); it != m.end()) return &it->second;
    }
    return nullptr;
  }
  // False when the hash was met before.
  bool firstSighting(const Hash32& h) {
    for (const auto& l : older_)
      if (std::binary_search(l->seen.begin(), l->seen.end(), h)) return false;
    return seen.insert(h).second;
  }

  // The state the rules read.
  TxAmount Spendable(const std::string& address) override { return balance(address); }
  const std::string* LandOwner(const std::string& cell) override { return text(&tableMaps::landOwner, cell); }
  const std::string* CapitalOf(const std::string& address) override { return text(&tableMaps::capitalOf, address); }
  const std::string* ItemOwner(const std::string& id) override { return text(&tableMaps::itemOwner, id); }
  TxAmount PlayBudgetLeft() override { return budget - minted; }
  const std::optional<PublicKey>& OracleKey() override { return oracle_; }

  // Where the rules write a transaction's effect.
  void Debit(const std::string& address, TxAmount amount) override { balance(address) -= amount; }
  void Credit(const std::string& address, TxAmount amount) override { balance(address) += amount; }
  void SetLandOwner(const std::string& cell, const std::string& owner) override {
    top.landOwner.insert_or_assign(cell, owner);
  }
  void SetCapitalIfNone(const std::string& address, const std::string& cell) override {
    if (!text(&tableMaps::capitalOf, address)) top.capitalOf.emplace(address, cell);
  }
  void SetItemOwner(const std::string& id, const std::string& owner) override {
    top.itemOwner.insert_or_assign(id, owner);
  }
  void MintItem(const std::string& id, const std::string& owner, const std::string&) override {
    top.itemOwner.insert_or_assign(id, owner);
  }
  void AddPlayReward(int64_t value) override { minted += value; }

  tableMaps top;
  std::unordered_set<Hash32, Hash32Hasher> seen;
  Wide minted = 0;
  Wide budget = 0;

 private:
  const std::vector<LayerPtr>& older_;
  const std::optional<PublicKey>& oracle_;
};

LayerPtr freeze(walkTables&& st) {
  auto out = std::make_shared<tableLayer>();
  static_cast<tableMaps&>(*out) = std::move(st.top);
  out->seen.assign(st.seen.begin(), st.seen.end());
  std::sort(out->seen.begin(), out->seen.end());
  return out;
}

// One layer holding both; the newer one's entries win.
LayerPtr mergeLayers(const tableLayer& older, const tableLayer& newer) {
  auto out = std::make_shared<tableLayer>();
  out->balances = older.balances;
  out->landOwner = older.landOwner;
  out->capitalOf = older.capitalOf;
  out->itemOwner = older.itemOwner;
  for (const auto& [k, v] : newer.balances) out->balances.insert_or_assign(k, v);
  for (const auto& [k, v] : newer.landOwner) out->landOwner.insert_or_assign(k, v);
  for (const auto& [k, v] : newer.capitalOf) out->capitalOf.insert_or_assign(k, v);
  for (const auto& [k, v] : newer.itemOwner) out->itemOwner.insert_or_assign(k, v);
  out->seen.reserve(older.seen.size() + newer.seen.size());
  std::merge(older.seen.begin(), older.seen.end(), newer.seen.begin(), newer.seen.end(), std::back_inserter(out->seen));
  return out;
}

// Adds a layer and merges the newest ones until each is more than twice the
// size of the next newer one.
void pushLayer(std::vector<LayerPtr>& layers, LayerPtr layer) {
  if (layer->size() == 0) return;
  layers.push_back(std::move(layer));
  while (layers.size() >= 2 && layers[layers.size() - 2]->size() <= 2 * layers.back()->size()) {
    LayerPtr merged = mergeLayers(*layers[layers.size() - 2], *layers.back());
    layers.pop_back();
    layers.back() = std::move(merged);
  }
}

// A signature noted by the walk: the key, the digest of the signing payload
// and the signature already read from the record, and the transaction's hash
// under which a success is remembered.
struct pendingSignature {
  PublicKey key;
  Hash32 digest;
  Signature sig;
  Hash32 hash;
  bool playReward;  // refused as a play reward's signature
};

// What the walk needs of a transaction that does not depend on the walk's
// state, computed ahead of it on every core.
struct preparedTx {
  Hash32 hash{};
  PublicKey key;            // read from its text when that is 128 characters long
  bool keyIsSender = false; // the key derives the sender's address
  bool remembered = false;  // its signature verified before
  // Unless remembered: the signing payload's digest and the signature read
  // from its text, so that verifying is the ECDSA check alone.
  Hash32 digest{};
  Signature sig;
};

// The same for a block.
struct preparedBlock {
  Hash32 hash{};          // for the link of the next block (made for the last one only when asked)
  bool proofMet = false;
  size_t firstTx = 0;     // index of its first transaction in the window's list
};

// Transaction hashes whose signatures verified, in two generations: when the
// newer one fills up, it becomes the older one and the oldest is dropped, so
// the memory stays below two generations (about 30 MiB) and recently used
// entries survive. A hit in the older generation is carried into the newer.
class verifiedSignatures {
 public:
  static constexpr size_t GENERATION = size_t{1} << 18;

  // Whether each hash is held, under one lock: the walk asks for a block's
  // transactions at once, not one lock per transaction.
  void ContainsEach(std::span<const Hash32> hashes, std::span<bool> held) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (size_t i = 0; i < hashes.size(); ++i) {
      held[i] = current_.count(hashes[i]) != 0;
      if (!held[i] && previous_.count(hashes[i])) {
        insertLocked(hashes[i]);
        held[i] = true;
      }
    }
  }
  void AddAll(std::span<const Hash32> hashes) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (const Hash32& h : hashes) insertLocked(h);
  }
  void Clear() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    current_.clear();
    previous_.clear();
  }

 private:
  void insertLocked(const Hash32& h) REQUIRES(mu_) {
    if (current_.size() >= GENERATION) {
      previous_.swap(current_);
      current_.clear();
    }
    current_.insert(h);
  }
  Mutex mu_;
  std::unordered_set<Hash32, Hash32Hasher> current_ GUARDED_BY(mu_);
  std::unordered_set<Hash32, Hash32Hasher> previous_ GUARDED_BY(mu_);
};

verifiedSignatures& verifiedCache() {
  static verifiedSignatures* cache = new verifiedSignatures;  // lives as long as the process
  return *cache;
}

// The verdicts of a run of noted signatures, checked together (one shared
// inversion, no affine conversion: VerifyEach). Each thread keeps the keys of
// its last checks set up: a chain's senders send again and again, and
// setting a key up costs a part of the check.
void verifyRun(std::span<const pendingSignature> sigs, std::span<bool> ok) {
  thread_local KeyCache keys(64);
  thread_local std::vector<SignatureCheck> checks;
  checks.clear();
  for (const pendingSignature& p : sigs) checks.push_back({p.digest, p.sig});
  VerifyEach(checks, [&](size_t i) -> const VerifyingKey& { return keys.Get(sigs[i].key).key; }, ok);
}

// The test of one transaction that is not a block reward (p: what was
// computed of it ahead of the walk): the transaction rules against the walk
// state, and on success (kNone) its effect applied to that state. Its ECDSA
// check over the signing payload is noted in `pending` unless it passed
// before; the transaction is valid only if that check passes too.
TxRefusal validateChainTx(const Transaction& t, const preparedTx& p, int64_t height, walkTables& st,
                          std::vector<pendingSignature>& pending) {
  TxFields fields = TxFields::Of(t);
  fields.keyIsSender = p.keyIsSender;
  // A malformed key text reads as the zero point, which verifies nothing.
  fields.key = &p.key;
  TxSubject subject;
  if (TxRefusal r = CheckTxFields(fields, height, &subject); r != TxRefusal::kNone) return r;
  if (TxRefusal r = CheckTxState(fields, subject, st); r != TxRefusal::kNone) return r;
  if (!p.remembered) pending.push_back({p.key, p.digest, p.sig, p.hash, subject.kind == TxKind::kPlayReward});
  ApplyTx(fields, subject, subject.kind == TxKind::kMintItem ? HashText(p.hash) : std::string(), st);
  return TxRefusal::kNone;
}

// Below this many items of work the threads cost more than they save.
constexpr size_t MIN_ITEMS_PER_THREAD = 64;
constexpr unsigned MAX_THREADS = 16;

// Runs body(i) for every i below n, spread over the machine's cores, each
// worker taking `chunk` indices at a time from a shared cursor; `items` is the
// work in units worth a thread's start (at least MIN_ITEMS_PER_THREAD each).
// True when every call returned true; workers stop as soon as one returns
// false. A thread that cannot be started leaves its share to the others.
template <typename Body>
bool onCores(size_t n, size_t items, size_t chunk, const Body& body) {
  const size_t cores = UsableCores();
  const size_t workers = std::min({cores, static_cast<size_t>(MAX_THREADS), items / MIN_ITEMS_PER_THREAD});
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i)
      if (!body(i)) return false;
    return true;
  }
  std::atomic<bool> failed{false};
  std::atomic<size_t> cursor{0};
  auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t begin = cursor.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= n) return;
      const size_t end = std::min(n, begin + chunk);
      for (size_t i = begin; i < end; ++i) {
        if (!body(i)) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the calling thread and the started ones share the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  return !failed.load();
}

// Signatures a worker takes, and checks together, at a time.
constexpr size_t VERIFY_CHUNK = 32;

// kNone when every noted signature verifies; otherwise the refusal of a
// failing one (the first in chain order among those the workers reached).
TxRefusal verifyAll(const std::vector<pendingSignature>& sigs) {
  std::atomic<size_t> firstBad{sigs.size()};
  // Each worker marks what verified; the cache takes them under one lock after.
  std::unique_ptr<bool[]> verified(new bool[sigs.size()]());
  const size_t runs = (sigs.size() + VERIFY_CHUNK - 1) / VERIFY_CHUNK;
  onCores(runs, sigs.size(), 1, [&](size_t run) {
    const size_t from = run * VERIFY_CHUNK;
    const size_t n = std::min(VERIFY_CHUNK, sigs.size() - from);
    verifyRun(std::span<const pendingSignature>(sigs).subspan(from, n), std::span<bool>(verified.get() + from, n));
    for (size_t i = from; i < from + n; ++i) {
      if (verified[i]) continue;
      size_t seen = firstBad.load();
      while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
      }
      return false;
    }
    return true;
  });
  std::vector<Hash32> good;
  good.reserve(sigs.size());
  for (size_t i = 0; i < sigs.size(); ++i)
    if (verified[i]) good.push_back(sigs[i].hash);
  verifiedCache().AddAll(good);
  const size_t bad = firstBad.load();
  if (bad == sigs.size()) return TxRefusal::kNone;
  return sigs[bad].playReward ? TxRefusal::kRewardBadSignature : TxRefusal::kBadSignature;
}

// Signatures the walk hands over at a time to the checks running beside it.
constexpr size_t VERIFY_BATCH = 128;

// The ECDSA checks of the signatures a walk notes, run on the other cores
// while the walk goes on (the walk itself is one thread), in batches handed
// over in chain order; Finish checks what is left with the walk's thread
// joining in. The verdict is the one verifyAll gives on the same signatures:
// kNone when all verify, else the refusal of a failing one (the first in
// chain order among those the checks reached).
class sideVerifier {
 public:
  // `expected`: about how many signatures the walk may note.
  explicit sideVerifier(size_t expected) {
    // Below a thread's worth of work the walk checks them itself at the end.
    if (expected < 2 * MIN_ITEMS_PER_THREAD) return;
    const size_t helpers = std::min(UsableCores(), static_cast<size_t>(MAX_THREADS)) - 1;
    for (size_t w = 0; w < helpers; ++w) {
      try {
        workers_.emplace_back([this] { work(false); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; the walk's thread joins in at the end
      }
    }
  }
  // A walk that ended in a refusal: the checks stop where they are.
  ~sideVerifier() {
    {
      MutexLock lock(&mu_);
      closed_ = true;
      failed_ = true;
      more_.SignalAll();
    }
    for (auto& t : workers_) t.join();
  }
  sideVerifier(const sideVerifier&) = delete;
  sideVerifier& operator=(const sideVerifier&) = delete;

  // Hands over the walk's noted signatures (and empties the list).
  void Submit(std::vector<pendingSignature>& sigs) EXCLUDES(mu_) {
    if (sigs.empty()) return;
    if (workers_.empty()) {
      held_.insert(held_.end(), sigs.begin(), sigs.end());
    } else {
      MutexLock lock(&mu_);
      batches_.push_back(std::make_unique<const std::vector<pendingSignature>>(std::move(sigs)));
      more_.Signal();
    }
    sigs.clear();
  }

  // The verdict on every signature handed over. Verified signatures go to
  // the cache, whatever the verdict.
  TxRefusal Finish() EXCLUDES(mu_) {
    if (workers_.empty()) return verifyAll(held_);
    {
      MutexLock lock(&mu_);
      closed_ = true;
      more_.SignalAll();
    }
    work(true);
    for (auto& t : workers_) t.join();
    workers_.clear();
    std::vector<Hash32> good;
    std::optional<pendingSignature> bad;
    {
      MutexLock lock(&mu_);
      good.swap(good_);
      bad = bad_;
    }
    verifiedCache().AddAll(good);
    if (!bad) return TxRefusal::kNone;
    return bad->playReward ? TxRefusal::kRewardBadSignature : TxRefusal::kBadSignature;
  }

 private:
  // Takes the next batch and checks it, until a check fails or no batch is
  // left once the walk is over (for the walk's own thread: no batch left).
  void work(bool walkOver) EXCLUDES(mu_) {
    std::vector<Hash32> good;
    std::optional<pendingSignature> bad;
    size_t badBatch = 0;
    for (;;) {
      const std::vector<pendingSignature>* batch = nullptr;
      size_t index = 0;
      {
        MutexLock lock(&mu_);
        while (!walkOver && taken_ == batches_.size() && !closed_ && !failed_) more_.Wait();
        if (failed_ || taken_ == batches_.size()) break;
        index = taken_++;
        batch = batches_[index].get();
      }
      // A batch holds whole blocks, so it may pass VERIFY_BATCH: it is
      // checked in runs of that many.
      bool verified[VERIFY_BATCH];
      for (size_t from = 0; from < batch->size() && !bad; from += VERIFY_BATCH) {
        const size_t n = std::min(batch->size() - from, std::size(verified));
        verifyRun(std::span<const pendingSignature>(*batch).subspan(from, n), std::span<bool>(verified, n));
        for (size_t i = 0; i < n; ++i) {
          if (!verified[i]) {
            bad = (*batch)[from + i];
            badBatch = index;
            break;
          }
          good.push_back((*batch)[from + i].hash);
        }
      }
      if (bad) break;
    }
    MutexLock lock(&mu_);
    good_.insert(good_.end(), good.begin(), good.end());
    if (bad) {
      failed_ = true;
      more_.SignalAll();
      // The earliest batch's failure stands, as verifyAll reports the first.
      if (!bad_ || badBatch < badBatch_) {
        bad_ = bad;
        badBatch_ = badBatch;
      }
    }
  }

  std::vector<std::thread> workers_;    // touched by the walk's thread only
  std::vector<pendingSignature> held_;  // without helpers: checked at the end
  Mutex mu_;
  CondVar more_{&mu_};
  std::vector<std::unique_ptr<const std::vector<pendingSignature>>> batches_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  std::vector<Hash32> good_ GUARDED_BY(mu_);
  std::optional<pendingSignature> bad_ GUARDED_BY(mu_);
  size_t badBatch_ GUARDED_BY(mu_) = 0;
};

// The walk goes through the chain in windows of at most this many blocks or
// transactions, each prepared on every core before its rules are applied, so
// the prepared values of a long chain never all live at once.
constexpr size_t WINDOW_BLOCKS = 4096;
constexpr size_t WINDOW_TXS = 16384;
constexpr size_t kFreezeEntries = 1u << 17;
// Blocks a worker prepares at a time.
constexpr size_t PREPARE_CHUNK = 4;

// True when the key derives the address. Each thread remembers the last
// key's address: a sender's payments often follow each other.
bool keyDerivesAddress(const PublicKey& key, std::string_view address) {
  thread_local std::optional<std::pair<PublicKey, std::string>> last;
  if (!last || !(last->first == key)) last.emplace(key, AddressFromPublicKey(key));
  return last->second == address;
}

// Computes, for blocks [begin, end) of the chain, what the walk needs that
// depends only on each block: block and transaction hashes, the proof, the
// sender's key and whether it derives the sender's address, and whether the
// signature verified before.
void prepareWindow(const ChainList& chain, size_t firstHeight, size_t begin, size_t end,
                   std::vector<preparedBlock>& blocks, std::vector<preparedTx>& txs, bool allHashes) {
  blocks.assign(end - begin, preparedBlock{});
  size_t total = 0;
  for (size_t idx = begin; idx < end; ++idx) {
    blocks[idx - begin].firstTx = total;
    total += chain[idx]->Transactions().size();
  }
  txs.assign(total, preparedTx{});
  const size_t last = chain.size() - 1;
  onCores(end - begin, total + (end - begin), PREPARE_CHUNK, [&](size_t k) {
    const size_t idx = begin + k;
    const Block& b = *chain[idx];
    preparedBlock& pb = blocks[k];
    // One encoding of the block gives its hash, its proof's and each
    // transaction's (the bytes of a record inside its block are its own).
    thread_local std::vector<std::pair<size_t, size_t>> spans;
    spans.clear();
    ScratchJsonWriter w;
    b.WriteJSON(*w, &spans);
    const std::string_view text = w->str();
    const Hash32 blockHash = Sha256(text);
    if (idx != last || allHashes) pb.hash = blockHash;
    pb.proofMet = blockPoWValidFromText(b, static_cast<int64_t>(firstHeight + idx), text, blockHash);
    preparedTx* const first = txs.data() + pb.firstTx;
    // The signed ones, whose verdicts the cache may remember.
    thread_local std::vector<Hash32> signedHashes;
    thread_local std::vector<size_t> signedAt;
    signedHashes.clear();
    signedAt.clear();
    for (size_t i = 0; i < b.Transactions().size(); ++i) {
      const Transaction& t = *b.Transactions()[i];
      preparedTx* out = first + i;
      out->hash = Sha256(text.substr(spans[i].first, spans[i].second - spans[i].first));
      if (t.Sender() != BLOCK_REWARD_SENDER && t.SenderPublicKey().size() == 128) {
        out->key = PublicKeyFromString(t.SenderPublicKey());
        out->keyIsSender = keyDerivesAddress(out->key, t.Sender());
        signedHashes.push_back(out->hash);
        signedAt.push_back(i);
      }
    }
    if (!signedHashes.empty()) {
      bool held[64];
      for (size_t from = 0; from < signedHashes.size(); from += std::size(held)) {
        const size_t n = std::min(std::size(held), signedHashes.size() - from);
        verifiedCache().ContainsEach(std::span<const Hash32>(signedHashes).subspan(from, n), std::span<bool>(held, n));
        for (size_t k = 0; k < n; ++k) first[signedAt[from + k]].remembered = held[k];
      }
      for (size_t i : signedAt) {
        preparedTx& out = first[i];
        if (out.remembered) continue;
        const Transaction& t = *b.Transactions()[i];
        out.digest = Sha256(t.SigningPayload());
        out.sig = SignatureFromString(t.SignatureText());
      }
    }
    return true;
  });
}

// True when `from` was walked under this oracle key and the present fork heights.
bool sameRules(const ChainWalkState& from, const std::optional<PublicKey>& oracle) {
  return from.oracle == oracle && from.gameFork == gameForkHeight() && from.economyFork == economyForkHeight();
}

// True when `from` covers a prefix of the candidate and was walked under the
// same oracle key and fork heights.
bool continues(const ChainWalkState& from, const ChainList& candidate, const std::optional<PublicKey>& oracle) {
  if (!sameRules(from, oracle)) return false;
  if (from.chain.empty() || from.chain.size() > candidate.size()) return false;
  for (size_t i = 0; i < from.chain.size(); ++i) {
    // The same block object (the usual case) is compared without reading it.
    if (from.chain[i] == candidate[i]) continue;
    if (!candidate[i] || !SameBlock(*from.chain[i], *candidate[i])) return false;
  }
  return true;
}

bool sameTransaction(const Transaction& a, const Transaction& b) {
  return &a == &b ||
         (a.value == b.value && a.fee == b.fee && a.timestamp == b.timestamp &&
          a.senderBlockchainAddress == b.senderBlockchainAddress &&
          a.recipientBlockchainAddress == b.recipientBlockchainAddress && a.SenderPublicKey() == b.SenderPublicKey() &&
          a.SignatureText() == b.SignatureText() && a.TxType() == b.TxType() && a.Payload() == b.Payload());
}

std::atomic<uint64_t> blocksWalked{0};

}  // namespace

void ForgetVerifiedSignaturesForTest() { verifiedCache().Clear(); }

uint64_t BlocksWalkedForTest() { return blocksWalked.load(); }

bool SameBlock(const Block& a, const Block& b) {
  if (&a == &b) return true;
  if (a.timestamp != b.timestamp || a.nonce != b.nonce || a.previousHash != b.previousHash ||
      a.hasTransactions != b.hasTransactions || a.difficulty != b.difficulty || a.miningTime != b.miningTime ||
      a.transactions.size() != b.transactions.size()) {
    return false;
  }
  for (size_t i = 0; i < a.transactions.size(); ++i) {
    const TransactionPtr& x = a.transactions[i];
    const TransactionPtr& y = b.transactions[i];
    if (x == y) continue;
    if (!x || !y || !sameTransaction(*x, *y)) return false;  // a list built in memory may hold nulls
  }
  return true;
}

size_t WalkedBlocks(const ChainWalkState& state) { return state.chain.size(); }

const CoveredBlocks& WalkedChain(const ChainWalkState& state) { return state.chain; }

bool WalkCoversChainEndingIn(const ChainWalkState& state, size_t length, const Block& tip) {
  return state.chain.size() == length && length > 0 && SameBlock(*state.chain.back(), tip);
}

bool Blockchain::ValidChain(const ChainList& candidate) {
  if (candidate.empty()) return false;
  // The oracle key is installed once at assembly; it is copied under the lock
  // and the lock is released before the walk, which never holds it.
  return ValidChainWithOracle(candidate, GameOracleKey());
}

bool ValidChainWithOracle(const ChainList& candidate, const std::optional<PublicKey>& oracle) {
  return ValidChainWithOracleAt(candidate, oracle, NowNanos());
}

bool ValidChainWithOracleAt(const ChainList& candidate, const std::optional<PublicKey>& oracle, int64_t nowNS) {
  return JudgeChainAt(candidate, oracle, nowNS).ok();
}

namespace {

// candidate[k] is the block at height firstHeight + k. With firstHeight > 0
// the candidate is the last blocks `from` covers followed by new ones, and the
// caller has checked that `from` was walked under the present rules.
ChainJudgement judge(const ChainList& candidate, size_t firstHeight, const std::shared_ptr<const ChainWalkState>& from,
                     const std::optional<PublicKey>& oracle, int64_t nowNS, bool keepState,
                     WalkedHashes* hashes = nullptr) {
  if (hashes) *hashes = WalkedHashes{};
  auto refuse = [](ChainRefusal reason) { return ChainJudgement{ChainVerdict{reason, TxRefusal::kNone}, nullptr}; };
  auto refuseTx = [](TxRefusal tx) { return ChainJudgement{ChainVerdict{ChainRefusal::kTransaction, tx}, nullptr}; };
  if (candidate.empty()) return refuse(ChainRefusal::kEmpty);
  // A continued walk reads only the blocks after the prefix it covers.
  const bool resumed = firstHeight > 0 || (from && continues(*from, candidate, oracle));
  // The candidate's entries the state covers.
  const size_t covered = resumed ? from->chain.size() - firstHeight : 0;
  // A list built in memory may hold null entries; a decoded one never does.
  for (size_t i = covered; i < candidate.size(); ++i) {
    const BlockPtr& b = candidate[i];
    if (!b) return refuse(ChainRefusal::kNullEntry);
    for (const auto& t : b->Transactions())
      if (!t) return refuse(ChainRefusal::kNullEntry);
  }
  // The genesis block must hold no transactions (absent or empty); nothing
  // else of it is tested, and it is not compared with this node's own.
  if (firstHeight == 0 && !candidate[0]->Transactions().empty()) return refuse(ChainRefusal::kGenesisTransactions);

  // The walk's own tables are frozen into a layer every kFreezeEntries
  // entries, so a walk of a long chain holds its replay set in sorted arrays,
  // not in one hash set of every transaction.
  std::vector<LayerPtr> layers = resumed ? from->layers : std::vector<LayerPtr>{};
  walkTables st(layers, oracle);
  size_t start = 1;
  if (resumed) {
    if (covered == candidate.size()) return {ChainVerdict{}, keepState ? from : nullptr};
    start = covered;
    st.minted = from->minted;
    st.budget = from->budget;
  }

  blocksWalked.fetch_add(candidate.size() - start, std::memory_order_relaxed);
  if (hashes) {
    hashes->firstBlock = firstHeight + start;
    size_t txCount = 0;
    for (size_t i = start; i < candidate.size(); ++i) txCount += candidate[i]->Transactions().size();
    hashes->blocks.reserve(candidate.size() - start);
    hashes->transactions.reserve(txCount);
  }
  size_t signedCount = 0;
  for (size_t i = start; i < candidate.size(); ++i) signedCount += candidate[i]->Transactions().size();
  sideVerifier verifier(signedCount);
  std::vector<pendingSignature> pending;
  std::vector<preparedBlock> blocks;
  std::vector<preparedTx> txs;
  const int64_t gameFork = gameForkHeight();
  const int64_t economyFork = economyForkHeight();
  Hash32 previous = candidate[start - 1]->Hash();
  for (size_t begin = start; begin < candidate.size();) {
    size_t end = begin;
    for (size_t n = 0; end < candidate.size() && end - begin < WINDOW_BLOCKS && n < WINDOW_TXS; ++end)
      n += candidate[end]->Transactions().size();
    prepareWindow(candidate, firstHeight, begin, end, blocks, txs, hashes != nullptr);
    if (hashes) {
      for (const preparedBlock& pb : blocks) hashes->blocks.push_back(pb.hash);
      for (const preparedTx& pt : txs) hashes->transactions.push_back(pt.hash);
    }
    for (size_t idx = begin; idx < end; ++idx) {
      const Block& b = *candidate[idx];
      const preparedBlock& pb = blocks[idx - begin];
      const int64_t i = static_cast<int64_t>(firstHeight + idx);
      if (b.PreviousHash() != previous) return refuse(ChainRefusal::kBrokenLink);
      previous = pb.hash;
      if (i >= economyFork) {
        if (b.Difficulty() != expectedDifficultyAt(candidate, static_cast<int64_t>(firstHeight), i))
          return refuse(ChainRefusal::kWrongDifficulty);
        if (!timestampLegal(std::span<const BlockPtr>(candidate.data(), idx), b.Timestamp(), nowNS))
          return refuse(ChainRefusal::kBadTimestamp);
      }
      if (!pb.proofMet) return refuse(ChainRefusal::kProofNotMet);
      // The block's own share first: play rewards in block i may spend it.
      if (i >= gameFork) st.budget += gamePoolForHeight(i);

      int rewards = 0;
      Wide rewardValue = 0;
      Wide fees = 0;
      const preparedTx* p = txs.data() + pb.firstTx;
      for (const auto& tp : b.Transactions()) {
        const Transaction& t = *tp;
        // Replays are detected from the game fork on only, block rewards included.
        if (i >= gameFork && !st.firstSighting(p->hash)) return refuseTx(TxRefusal::kReplay);
        if (t.Sender() == BLOCK_REWARD_SENDER) {
          if (!t.SenderPublicKey().empty() || !t.SignatureText().empty() || !t.TxType().empty() ||
              !t.Payload().empty() || t.Fee() != 0)
            return refuse(ChainRefusal::kRewardForm);
          // The recipient of a block reward is not tested as an address.
          st.balance(t.Recipient()) += t.Value();
          ++rewards;
          rewardValue = t.Value();
          ++p;
          continue;
        }
        if (TxRefusal r = validateChainTx(t, *p, i, st, pending); r != TxRefusal::kNone) return refuseTx(r);
        fees += t.Fee();
        ++p;
      }
      if (rewards != 1) return refuse(ChainRefusal::kRewardCount);
      if (rewardValue != static_cast<Wide>(minerRewardForHeight(i)) + fees) return refuse(ChainRefusal::kRewardValue);
      if (pending.size() >= VERIFY_BATCH) verifier.Submit(pending);
    }
    begin = end;
    if (st.seen.size() + st.top.balances.size() >= kFreezeEntries) {
      pushLayer(layers, freeze(std::move(st)));
      st.top = tableMaps{};
      std::unordered_set<Hash32, Hash32Hasher>().swap(st.seen);
    }
  }
  verifier.Submit(pending);
  if (TxRefusal r = verifier.Finish(); r != TxRefusal::kNone) return refuseTx(r);
  if (!keepState) return {};

  auto out = std::make_shared<ChainWalkState>();
  out->chain = firstHeight > 0 ? CoveredBlocks(from->chain, std::span<const BlockPtr>(candidate).subspan(covered))
                               : CoveredBlocks(candidate, from ? &from->chain : nullptr);
  out->layers = std::move(layers);
  out->minted = st.minted;
  out->budget = st.budget;
  pushLayer(out->layers, freeze(std::move(st)));
  out->oracle = oracle;
  out->gameFork = gameFork;
  out->economyFork = economyFork;
  return {ChainVerdict{}, std::move(out)};
}

}  // namespace

ChainVerdict JudgeChainAt(const ChainList& candidate, const std::optional<PublicKey>& oracle, int64_t nowNS) {
  return judge(candidate, 0, nullptr, oracle, nowNS, false).verdict;
}

ChainJudgement JudgeChainFromAt(const ChainList& candidate, const std::shared_ptr<const ChainWalkState>& from,
                                const std::optional<PublicKey>& oracle, int64_t nowNS, WalkedHashes* hashes) {
  ChainJudgement judged = judge(candidate, 0, from, oracle, nowNS, true, hashes);
  if (hashes && !judged.verdict.ok()) *hashes = WalkedHashes{};
  return judged;
}

ChainJudgement JudgeContinuationAt(const std::shared_ptr<const ChainWalkState>& from, const ChainList& more,
                                   const std::optional<PublicKey>& oracle, int64_t nowNS, WalkedHashes* hashes,
                                   size_t window) {
  window = std::max(window, kContinuationWindowMin);
  const size_t n = from->chain.size();
  // A short chain, or a state walked under other rules (then walked whole
  // again): the whole list.
  const size_t firstHeight = n > window && sameRules(*from, oracle) ? n - window : 0;
  ChainList candidate;
  candidate.reserve(n - firstHeight + more.size());
  for (size_t i = firstHeight; i < n; ++i) candidate.push_back(from->chain[i]);
  candidate.insert(candidate.end(), more.begin(), more.end());
  ChainJudgement judged = judge(candidate, firstHeight, from, oracle, nowNS, true, hashes);
  if (hashes && !judged.verdict.ok()) *hashes = WalkedHashes{};
  return judged;
}

}  // namespace varnak
