#include "ledger/address_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/parallel.h"
#include "ledger/economy.h"
#include "ledger/game.h"

namespace varnak {
namespace {

// Blocks whose transaction hashes a rebuild computes at once: enough to keep
// every core busy, few enough that the hashes never sit in memory together.
constexpr size_t kRebuildBatch = 4096;

size_t HashShard(const Hash32& h) {
  return ((static_cast<size_t>(h[0]) << 4) | (h[1] >> 4)) % AddressIndex::kShards;
}

uint32_t HashKey(const Hash32& h) {
  uint32_t k;
  std::memcpy(&k, h.data() + 2, sizeof k);
  return k;
}

// The object p points to, this index's own: made when absent, copied first
// (by copy) when a published view still shares it.
template <typename T, typename Copy>
T& Own(std::shared_ptr<T>& p, Copy copy) {
  if (!p) {
    p = std::make_shared<T>();
  } else if (p.use_count() > 1) {
    p = copy(*p);
  } else {
    // The last view that shared it let go on another thread: its reads
    // happen before the change made here.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *p;
}

// A copy of a growing vector with a little room, so the next insertion does
// not double it.
template <typename V>
std::shared_ptr<V> RoomyCopy(const V& v, size_t cap) {
  auto c = std::make_shared<V>();
  c->reserve(std::min(cap, v.size() + v.size() / 8 + 4));
  c->assign(v.begin(), v.end());
  return c;
}

bool IsPseudoSender(std::string_view sender) {
  return sender == BLOCK_REWARD_SENDER || sender == GAME_ORACLE_SENDER;
}

}  // namespace

size_t AddressIndex::PlaceList::Size() const {
  return sealed.size() * kPlaceChunk + (open ? open->size() : 0);
}

const AddressIndex::Place& AddressIndex::PlaceList::At(size_t i) const {
  const size_t chunk = i / kPlaceChunk;
  if (chunk < sealed.size()) return (*sealed[chunk])[i % kPlaceChunk];
  return (*open)[i - sealed.size() * kPlaceChunk];
}

AddressIndex::AddressIndex() : blockKeys_(kShards), txKeys_(kShards), places_(kShards) {}

std::string AddressIndex::LandKey(std::string_view cell) { return "h3:" + std::string(cell); }

void AddressIndex::addKey(std::vector<std::shared_ptr<KeyShard>>& shards, const Hash32& h, uint32_t height) {
  KeyShard& shard = Own(shards[HashShard(h)], [](const KeyShard& s) { return RoomyCopy(s, SIZE_MAX); });
  const KeySlot slot{HashKey(h), height};
  auto at = std::upper_bound(shard.begin(), shard.end(), slot,
                             [](const KeySlot& a, const KeySlot& b) { return a.key < b.key; });
  shard.insert(at, slot);
}

void AddressIndex::addPlace(std::string_view key, Place p) {
  PlaceShard& shard = Own(places_[std::hash<std::string_view>{}(key) % kShards],
                          [](const PlaceShard& s) { return std::make_shared<PlaceShard>(s); });
  auto it = shard.find(key);
  if (it == shard.end()) it = shard.emplace(std::string(key), PlaceList{}).first;
  PlaceList& list = it->second;
  // A list names each transaction once (a payment to oneself is one entry).
  if (list.Size() != 0 && list.At(list.Size() - 1) == p) return;
  PlaceChunk& open = Own(list.open, [](const PlaceChunk& c) { return RoomyCopy(c, kPlaceChunk); });
  open.push_back(p);
  if (open.size() == kPlaceChunk) {
    if (open.capacity() != kPlaceChunk) open.shrink_to_fit();
    list.sealed.push_back(std::move(list.open));
    list.open.reset();
  }
}

void AddressIndex::applyHashed(const BlockPtr& block, const Hash32& blockHash, const Hash32* txHashes) {
  published_.reset();
  const auto height = static_cast<uint32_t>(blocks_);
  if (blocks_ % kBlockChunk == 0) {
    blockChunks_.push_back(std::make_shared<BlockChunk>());
    blockChunks_.back()->reserve(kBlockChunk);
  }
  Own(blockChunks_.back(), [](const BlockChunk& c) {
    auto copy = std::make_shared<BlockChunk>();
    copy->reserve(kBlockChunk);
    copy->assign(c.begin(), c.end());
    return copy;
  }).push_back(block);
  ++blocks_;
  tipHash_ = blockHash;
  addKey(blockKeys_, blockHash, height);

  const auto& txs = block->Transactions();
  for (size_t i = 0; i < txs.size(); ++i) {
    const Transaction& t = *txs[i];
    const Place p{height, static_cast<uint32_t>(i)};
    addKey(txKeys_, txHashes[i], height);
    if (!IsPseudoSender(t.Sender())) addPlace(t.Sender(), p);
    addPlace(t.Recipient(), p);
    if (t.TxType() == TX_TYPE_CLAIM_HEX || t.TxType() == TX_TYPE_TRANSFER_HEX) {
      if (auto cell = parseLandPayload(t.Payload())) addPlace(LandKey(*cell), p);
    }
  }
}

void AddressIndex::Apply(const BlockPtr& block) {
  std::vector<Hash32> hashes;
  hashes.reserve(block->Transactions().size());
  for (const auto& t : block->Transactions()) hashes.push_back(t->Hash());
  applyHashed(block, block->Hash(), hashes.data());
}

void AddressIndex::Rebuild(const ChainList& chain) {
  published_.reset();
  // Fresh tables: views taken before keep the old ones.
  blocks_ = 0;
  tipHash_ = {};
  blockChunks_ = {};
  blockChunks_.reserve(chain.size() / kBlockChunk + 1);
  for (auto* shards : {&blockKeys_, &txKeys_}) shards->assign(kShards, nullptr);
  places_.assign(kShards, nullptr);

  // Room for the shards' expected sizes, so building them doubles none.
  size_t txTotal = 0;
  for (const auto& b : chain) txTotal += b->Transactions().size();
  auto reserve = [](std::vector<std::shared_ptr<KeyShard>>& shards, size_t total) {
    const size_t each = total / kShards + total / kShards / 8 + 8;
    for (auto& s : shards) {
      s = std::make_shared<KeyShard>();
      s->reserve(each);
    }
  };
  reserve(blockKeys_, chain.size());
  reserve(txKeys_, txTotal);

  std::vector<Hash32> hashes;
  std::vector<size_t> offsets;
  for (size_t first = 0; first < chain.size(); first += kRebuildBatch) {
    const size_t last = std::min(chain.size(), first + kRebuildBatch);
    offsets.assign(1, 0);
    for (size_t i = first; i < last; ++i) offsets.push_back(offsets.back() + chain[i]->Transactions().size());
    hashes.resize(offsets.back());
    ParallelSlices(last - first, 256, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const auto& txs = chain[first + i]->Transactions();
        for (size_t k = 0; k < txs.size(); ++k) hashes[offsets[i] + k] = txs[k]->Hash();
      }
    });
    for (size_t i = first; i < last; ++i) {
      // A block's hash is what the next block links; only the tip's is computed.
      const Hash32 blockHash = i + 1 < chain.size() ? chain[i + 1]->PreviousHash() : chain[i]->Hash();
      applyHashed(chain[i], blockHash, hashes.data() + offsets[i - first]);
    }
  }
}

std::shared_ptr<const AddressIndex::View> AddressIndex::Publish() {
  if (!published_) {
    auto view = std::make_shared<View>();
    view->blocks_ = blocks_;
    view->tipHash_ = tipHash_;
    view->blockChunks_.assign(blockChunks_.begin(), blockChunks_.end());
    view->blockKeys_.assign(blockKeys_.begin(), blockKeys_.end());
    view->txKeys_.assign(txKeys_.begin(), txKeys_.end());
    view->places_.assign(places_.begin(), places_.end());
    published_ = std::move(view);
  }
  return published_;
}

// ---------------------------------------------------------------------------
// Reading a view

BlockPtr AddressIndex::View::BlockAt(int64_t height) const {
  if (height < 0 || static_cast<size_t>(height) >= blocks_) return nullptr;
  const auto h = static_cast<size_t>(height);
  return (*blockChunks_[h / kBlockChunk])[h % kBlockChunk];
}

Hash32 AddressIndex::View::BlockHash(int64_t height) const {
  if (static_cast<size_t>(height) + 1 == blocks_) return tipHash_;
  return BlockAt(height + 1)->PreviousHash();
}

std::optional<int64_t> AddressIndex::View::HeightOf(const Hash32& blockHash) const {
  if (blockKeys_.empty()) return std::nullopt;
  const auto& shard = blockKeys_[HashShard(blockHash)];
  if (!shard) return std::nullopt;
  const uint32_t key = HashKey(blockHash);
  auto it = std::lower_bound(shard->begin(), shard->end(), key,
                             [](const KeySlot& s, uint32_t k) { return s.key < k; });
  for (; it != shard->end() && it->key == key; ++it) {
    if (BlockHash(it->height) == blockHash) return static_cast<int64_t>(it->height);
  }
  return std::nullopt;
}

std::optional<AddressIndex::Place> AddressIndex::View::Find(const Hash32& txHash) const {
  if (txKeys_.empty()) return std::nullopt;
  const auto& shard = txKeys_[HashShard(txHash)];
  if (!shard) return std::nullopt;
  const uint32_t key = HashKey(txHash);
  auto it = std::lower_bound(shard->begin(), shard->end(), key,
                             [](const KeySlot& s, uint32_t k) { return s.key < k; });
  for (; it != shard->end() && it->key == key; ++it) {
    const auto& txs = BlockAt(it->height)->Transactions();
    for (size_t i = 0; i < txs.size(); ++i) {
      if (txs[i]->Hash() == txHash) return Place{it->height, static_cast<uint32_t>(i)};
    }
  }
  return std::nullopt;
}

const TransactionPtr& AddressIndex::View::TxAt(const Place& p) const {
  return BlockAt(p.height)->Transactions()[p.index];
}

const AddressIndex::PlaceList* AddressIndex::View::list(std::string_view key) const {
  if (places_.empty()) return nullptr;
  const auto& shard = places_[std::hash<std::string_view>{}(key) % kShards];
  if (!shard) return nullptr;
  auto it = shard->find(key);
  return it == shard->end() ? nullptr : &it->second;
}

size_t AddressIndex::View::Count(std::string_view key) const {
  const PlaceList* l = list(key);
  return l ? l->Size() : 0;
}

std::vector<AddressIndex::Place> AddressIndex::View::History(std::string_view key, std::optional<Place> before,
                                                             size_t limit, bool* more) const {
  std::vector<Place> out;
  *more = false;
  const PlaceList* l = list(key);
  if (!l) return out;
  // The places are in chain order: the first at or after `before` ends the range.
  size_t end = l->Size();
  if (before) {
    size_t lo = 0, hi = end;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (l->At(mid) < *before) lo = mid + 1; else hi = mid;
    }
    end = lo;
  }
  const size_t take = std::min(limit, end);
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(l->At(end - 1 - i));
  *more = end > take;
  return out;
}

}  // namespace varnak
