#include "ledger/address_index.h"

#include <algorithm>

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

size_t KeyShardOf(std::string_view key) { return std::hash<std::string_view>{}(key) % AddressIndex::kShards; }

// The object p points to, this index's own: made when absent, replaced by
// copy(*p) when it was made before the publication `epoch` (a view was given
// it, and other threads may read it through the view, now or later). madeIn
// is the publication p was made in.
template <typename T, typename Copy>
T& Own(std::shared_ptr<T>& p, uint64_t& madeIn, uint64_t epoch, Copy copy) {
  if (!p) {
    p = std::make_shared<T>();
  } else if (madeIn != epoch) {
    p = copy(*p);
  }
  madeIn = epoch;
  return *p;
}

// A copy of a growing vector with room for cap entries at most, so the next
// insertions do not double it.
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

// A shard entry: bytes 2..5 of the hash above the height or ordinal.
uint64_t PackKey(const Hash32& h, uint32_t entry) {
  const uint64_t prefix = (static_cast<uint64_t>(h[2]) << 24) | (static_cast<uint64_t>(h[3]) << 16) |
                          (static_cast<uint64_t>(h[4]) << 8) | static_cast<uint64_t>(h[5]);
  return (prefix << 32) | entry;
}
uint32_t EntryOf(uint64_t key) { return static_cast<uint32_t>(key); }

// The entry of the shard whose hash is h, by the entries that share its four
// bytes (usually one); hashOf gives an entry's hash.
template <typename HashOf>
std::optional<uint32_t> FindByHash(const std::vector<uint64_t>& shard, const Hash32& h, HashOf hashOf) {
  const uint64_t low = PackKey(h, 0);
  for (auto it = std::lower_bound(shard.begin(), shard.end(), low); it != shard.end() && (*it >> 32) == (low >> 32);
       ++it) {
    if (hashOf(EntryOf(*it)) == h) return EntryOf(*it);
  }
  return std::nullopt;
}

// Sorts every shard, the shards shared out among the cores.
void SortShards(std::vector<std::shared_ptr<std::vector<uint64_t>>>& shards) {
  ParallelSlices(shards.size(), 64, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) std::sort(shards[s]->begin(), shards[s]->end());
  });
}

}  // namespace

size_t AddressIndex::OrdinalList::Size() const {
  return sealed.size() * kOrdinalChunk + (open ? open->size() : 0);
}

uint32_t AddressIndex::OrdinalList::At(size_t i) const {
  const size_t chunk = i / kOrdinalChunk;
  if (chunk < sealed.size()) return (*sealed[chunk])[i % kOrdinalChunk];
  return (*open)[i - sealed.size() * kOrdinalChunk];
}

uint32_t AddressIndex::BlockTable::First(size_t height) const {
  if (height >= blocks) return txs;
  return (*firsts[height / kBlockChunk])[height % kBlockChunk];
}

Hash32 AddressIndex::BlockTable::HashAt(size_t height) const {
  return height + 1 == blocks ? tipHash : Block(height + 1)->PreviousHash();
}

AddressIndex::Place AddressIndex::BlockTable::PlaceOf(uint32_t ordinal) const {
  // The last block whose first ordinal is not above it (blocks without
  // transactions share their first ordinal with the next).
  size_t lo = 0, hi = blocks;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (First(mid) <= ordinal) lo = mid; else hi = mid;
  }
  return Place{static_cast<uint32_t>(lo), ordinal - First(lo)};
}

const Transaction& AddressIndex::BlockTable::TxOf(uint32_t ordinal) const {
  const Place p = PlaceOf(ordinal);
  return *Block(p.height)->Transactions()[p.index];
}

AddressIndex::AddressIndex()
    : blockKeys_(kShards), txKeys_(kShards), places_(kShards), blockKeysMade_(kShards, 0), txKeysMade_(kShards, 0),
      placesMade_(kShards, 0) {}

std::string AddressIndex::LandKey(std::string_view cell) { return "h3:" + std::string(cell); }

void AddressIndex::insertBlockKey(const Hash32& h, uint32_t height) {
  const size_t i = HashShard(h);
  KeyShard& shard =
      Own(blockKeys_[i], blockKeysMade_[i], epoch_, [](const KeyShard& s) { return RoomyCopy(s, SIZE_MAX); });
  const uint64_t key = PackKey(h, height);
  shard.insert(std::upper_bound(shard.begin(), shard.end(), key), key);
}

void AddressIndex::insertTxKey(const Hash32& h, uint32_t ordinal) {
  const size_t i = HashShard(h);
  KeyShard& shard =
      Own(txKeys_[i], txKeysMade_[i], epoch_, [](const KeyShard& s) { return RoomyCopy(s, SIZE_MAX); });
  const uint64_t key = PackKey(h, ordinal);
  shard.insert(std::upper_bound(shard.begin(), shard.end(), key), key);
}

void AddressIndex::addOrdinal(std::string_view key, uint32_t ordinal) {
  const size_t i = KeyShardOf(key);
  PlaceShard& shard =
      Own(places_[i], placesMade_[i], epoch_, [](const PlaceShard& s) { return std::make_shared<PlaceShard>(s); });
  auto it = shard.find(key);
  if (it == shard.end()) it = shard.emplace(std::string(key), OrdinalList{}).first;
  OrdinalList& list = it->second;
  // A list names each transaction once (a payment to oneself is one entry).
  if (list.Size() != 0 && list.At(list.Size() - 1) == ordinal) return;
  // A list copied with its shard shares its open tail with the list it was
  // copied from, whose publication it keeps.
  OrdinalChunk& open =
      Own(list.open, list.openMadeIn, epoch_, [](const OrdinalChunk& c) { return RoomyCopy(c, kOrdinalChunk); });
  open.push_back(ordinal);
  if (open.size() == kOrdinalChunk) {
    if (open.capacity() != kOrdinalChunk) open.shrink_to_fit();
    list.sealed.push_back(std::move(list.open));
    list.open.reset();
  }
}

void AddressIndex::appendBlock(const BlockPtr& block, const Hash32& blockHash) {
  published_.reset();
  auto chunkCopy = [](const auto& c) {
    auto copy = std::make_shared<std::remove_cvref_t<decltype(c)>>();
    copy->reserve(kBlockChunk);
    copy->assign(c.begin(), c.end());
    return copy;
  };
  if (table_.blocks % kBlockChunk == 0) {
    table_.chunks.push_back(std::make_shared<BlockChunk>());
    table_.chunks.back()->reserve(kBlockChunk);
    table_.firsts.push_back(std::make_shared<OrdinalChunk>());
    table_.firsts.back()->reserve(kBlockChunk);
    tailMadeIn_ = epoch_;
  }
  // The last chunks are made and copied together.
  uint64_t firstsMadeIn = tailMadeIn_;
  Own(table_.chunks.back(), tailMadeIn_, epoch_, chunkCopy).push_back(block);
  Own(table_.firsts.back(), firstsMadeIn, epoch_, chunkCopy).push_back(table_.txs);
  ++table_.blocks;
  table_.tipHash = blockHash;
  const uint32_t first = table_.txs;
  const auto& txs = block->Transactions();
  table_.txs += static_cast<uint32_t>(txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    const Transaction& t = *txs[i];
    const auto ordinal = static_cast<uint32_t>(first + i);
    if (!IsPseudoSender(t.Sender())) addOrdinal(t.Sender(), ordinal);
    addOrdinal(t.Recipient(), ordinal);
    if (t.TxType() == TX_TYPE_CLAIM_HEX || t.TxType() == TX_TYPE_TRANSFER_HEX) {
      if (auto cell = parseLandPayload(t.Payload())) addOrdinal(LandKey(*cell), ordinal);
    }
  }
}

void AddressIndex::Apply(const BlockPtr& block) {
  std::vector<Hash32> txHashes;
  txHashes.reserve(block->Transactions().size());
  for (const auto& t : block->Transactions()) txHashes.push_back(t->Hash());
  Apply(block, block->Hash(), txHashes);
}

void AddressIndex::Apply(const BlockPtr& block, const Hash32& blockHash, std::span<const Hash32> txHashes) {
  const uint32_t first = table_.txs;
  appendBlock(block, blockHash);
  insertBlockKey(table_.tipHash, static_cast<uint32_t>(table_.blocks - 1));
  for (size_t i = 0; i < txHashes.size(); ++i) insertTxKey(txHashes[i], static_cast<uint32_t>(first + i));
}

void AddressIndex::Rebuild(const ChainList& chain, const std::vector<Hash32>* txHashes) {
  published_.reset();
  // Fresh tables: views taken before keep the old ones.
  table_ = BlockTable{};
  table_.chunks.reserve(chain.size() / kBlockChunk + 1);
  table_.firsts.reserve(chain.size() / kBlockChunk + 1);
  places_.assign(kShards, nullptr);

  // Room for the shards' expected sizes, so that filling them doubles none.
  size_t txTotal = 0;
  for (const auto& b : chain) txTotal += b->Transactions().size();
  auto fresh = [](std::vector<std::shared_ptr<KeyShard>>& shards, size_t total) {
    const size_t each = total / kShards + total / kShards / 8 + 8;
    shards.assign(kShards, nullptr);
    for (auto& s : shards) {
      s = std::make_shared<KeyShard>();
      s->reserve(each);
    }
  };
  fresh(blockKeys_, chain.size());
  fresh(txKeys_, txTotal);
  blockKeysMade_.assign(kShards, epoch_);
  txKeysMade_.assign(kShards, epoch_);

  // The entries go to their shards in chain order, the hashes computed on
  // every core a batch at a time (unless given); each shard is sorted by hash
  // at the end.
  const bool given = txHashes != nullptr && txHashes->size() == txTotal;
  std::vector<Hash32> batch;
  std::vector<size_t> offsets;
  for (size_t first = 0; first < chain.size(); first += kRebuildBatch) {
    const size_t last = std::min(chain.size(), first + kRebuildBatch);
    offsets.assign(1, 0);
    for (size_t i = first; i < last; ++i) offsets.push_back(offsets.back() + chain[i]->Transactions().size());
    const Hash32* hashes = nullptr;
    if (given) {
      hashes = txHashes->data() + table_.txs;
    } else {
      batch.resize(offsets.back());
      ParallelSlices(last - first, 256, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const auto& txs = chain[first + i]->Transactions();
          for (size_t k = 0; k < txs.size(); ++k) batch[offsets[i] + k] = txs[k]->Hash();
        }
      });
      hashes = batch.data();
    }
    for (size_t i = first; i < last; ++i) {
      // A block's hash is what the next block links; only the tip's is computed.
      const Hash32 blockHash = i + 1 < chain.size() ? chain[i + 1]->PreviousHash() : chain[i]->Hash();
      const uint32_t firstOrdinal = table_.txs;
      appendBlock(chain[i], blockHash);
      blockKeys_[HashShard(blockHash)]->push_back(PackKey(blockHash, static_cast<uint32_t>(i)));
      for (size_t k = offsets[i - first]; k < offsets[i - first + 1]; ++k) {
        txKeys_[HashShard(hashes[k])]->push_back(
            PackKey(hashes[k], static_cast<uint32_t>(firstOrdinal + k - offsets[i - first])));
      }
    }
  }
  batch = {};
  SortShards(blockKeys_);
  SortShards(txKeys_);
}

std::shared_ptr<const AddressIndex::View> AddressIndex::Publish() {
  if (!published_) {
    auto view = std::make_shared<View>();
    view->table_ = table_;
    view->blockKeys_.assign(blockKeys_.begin(), blockKeys_.end());
    view->txKeys_.assign(txKeys_.begin(), txKeys_.end());
    view->places_.assign(places_.begin(), places_.end());
    published_ = std::move(view);
    // Every piece is the view's too from now on.
    ++epoch_;
  }
  return published_;
}

// ---------------------------------------------------------------------------
// Reading a view

BlockPtr AddressIndex::View::BlockAt(int64_t height) const {
  if (height < 0 || static_cast<size_t>(height) >= table_.blocks) return nullptr;
  return table_.Block(static_cast<size_t>(height));
}

Hash32 AddressIndex::View::BlockHash(int64_t height) const { return table_.HashAt(static_cast<size_t>(height)); }

std::optional<int64_t> AddressIndex::View::HeightOf(const Hash32& blockHash) const {
  if (blockKeys_.empty() || !blockKeys_[HashShard(blockHash)]) return std::nullopt;
  const KeyShard& shard = *blockKeys_[HashShard(blockHash)];
  const auto height = FindByHash(shard, blockHash, [this](uint32_t e) { return table_.HashAt(e); });
  if (!height) return std::nullopt;
  return static_cast<int64_t>(*height);
}

std::optional<AddressIndex::Place> AddressIndex::View::Find(const Hash32& txHash) const {
  if (txKeys_.empty() || !txKeys_[HashShard(txHash)]) return std::nullopt;
  const KeyShard& shard = *txKeys_[HashShard(txHash)];
  const auto ordinal = FindByHash(shard, txHash, [this](uint32_t e) { return table_.TxOf(e).Hash(); });
  if (!ordinal) return std::nullopt;
  return table_.PlaceOf(*ordinal);
}

const TransactionPtr& AddressIndex::View::TxAt(const Place& p) const {
  return table_.Block(p.height)->Transactions()[p.index];
}

const AddressIndex::OrdinalList* AddressIndex::View::list(std::string_view key) const {
  if (places_.empty()) return nullptr;
  const auto& shard = places_[KeyShardOf(key)];
  if (!shard) return nullptr;
  auto it = shard->find(key);
  return it == shard->end() ? nullptr : &it->second;
}

size_t AddressIndex::View::Count(std::string_view key) const {
  const OrdinalList* l = list(key);
  return l ? l->Size() : 0;
}

std::vector<AddressIndex::Place> AddressIndex::View::History(std::string_view key, std::optional<Place> before,
                                                             size_t limit, bool* more) const {
  std::vector<Place> out;
  *more = false;
  const OrdinalList* l = list(key);
  if (!l) return out;
  // The list is in chain order: the first entry at or after `before`'s
  // ordinal ends the range. A place past a block's last transaction stands
  // for the next block's first.
  size_t end = l->Size();
  if (before) {
    const uint32_t bound =
        before->height >= table_.blocks
            ? table_.txs
            : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{table_.First(before->height)} + before->index,
                                                       table_.First(before->height + size_t{1})));
    size_t lo = 0, hi = end;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (l->At(mid) < bound) lo = mid + 1; else hi = mid;
    }
    end = lo;
  }
  const size_t take = std::min(limit, end);
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(table_.PlaceOf(l->At(end - 1 - i)));
  *more = end > take;
  return out;
}

}  // namespace varnak
