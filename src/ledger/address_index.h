// The chain as an explorer reads it, kept in step with the chain like the
// balance index: the blocks by height, a block's height by its hash, a
// transaction's block by its hash, and every address's transactions in chain
// order (and every land plot's claims and transfers, under LandKey(cell)).
// Appending a block adds its entries; a chain that replaces another is
// indexed anew.
//
// Entries are compact: a transaction is named by its place (block height,
// index in the block), never copied, and a hash lookup keeps 4 bytes of the
// hash beside a height, the candidates being checked against the blocks
// themselves. Every table is split into pieces shared copy-on-write with the
// views it publishes: a View is the index at one tip, unchanging, readable by
// any thread without the ledger's lock, and a later block copies only the
// pieces it touches (the last piece of the block table, a few hash shards,
// the open tail of the touched addresses' lists).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/hash.h"
#include "ledger/block.h"

namespace varnak {

class AddressIndex {
 public:
  // A transaction's place in the chain.
  struct Place {
    uint32_t height = 0;
    uint32_t index = 0;
    bool operator==(const Place&) const = default;
    auto operator<=>(const Place&) const = default;
  };

 private:
  struct KeySlot {
    uint32_t key;     // 4 bytes of the hash, after the bytes that chose the shard
    uint32_t height;  // the block that holds it (or is it)
  };
  using KeyShard = std::vector<KeySlot>;  // sorted by key
  using BlockChunk = std::vector<BlockPtr>;
  using PlaceChunk = std::vector<Place>;
  // One key's places in chain order: full chunks shared and never changed
  // again, and an open tail.
  struct PlaceList {
    std::vector<std::shared_ptr<const PlaceChunk>> sealed;
    std::shared_ptr<PlaceChunk> open;
    size_t Size() const;
    const Place& At(size_t i) const;
  };
  struct Hasher {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PlaceShard = std::unordered_map<std::string, PlaceList, Hasher, std::equal_to<>>;

 public:
  // The index at the moment the view was taken.
  class View {
   public:
    // Blocks in the chain (the tip's height plus one); 0 for an empty view.
    int64_t Blocks() const { return static_cast<int64_t>(blocks_); }
    // The block at height, or null outside the chain.
    BlockPtr BlockAt(int64_t height) const;
    // The hash of the block at height (which must be in the chain), as the
    // chain links it.
    Hash32 BlockHash(int64_t height) const;
    std::optional<int64_t> HeightOf(const Hash32& blockHash) const;
    std::optional<Place> Find(const Hash32& txHash) const;
    // The transaction at a place this view gave out.
    const TransactionPtr& TxAt(const Place& p) const;
    // The key's places older than `before` (all when absent), newest first,
    // at most limit; *more tells whether older ones remain.
    std::vector<Place> History(std::string_view key, std::optional<Place> before, size_t limit, bool* more) const;
    // How many places the key has.
    size_t Count(std::string_view key) const;

   private:
    friend class AddressIndex;
    const PlaceList* list(std::string_view key) const;
    size_t blocks_ = 0;
    Hash32 tipHash_{};
    std::vector<std::shared_ptr<const BlockChunk>> blockChunks_;
    std::vector<std::shared_ptr<const KeyShard>> blockKeys_;
    std::vector<std::shared_ptr<const KeyShard>> txKeys_;
    std::vector<std::shared_ptr<const PlaceShard>> places_;
  };

  AddressIndex();

  // The block becomes the next height.
  void Apply(const BlockPtr& block);
  void Rebuild(const ChainList& chain);
  // The index as it stands now; the same view again while nothing changed.
  std::shared_ptr<const View> Publish();

  // The key under which a land plot's claims and transfers are kept.
  static std::string LandKey(std::string_view cell);

  static constexpr size_t kShards = 4096;
  static constexpr size_t kBlockChunk = 1024;
  static constexpr size_t kPlaceChunk = 512;

 private:
  // The block's transaction hashes, computed beforehand (a rebuild computes
  // them on every core); the block hash as the chain links it.
  void applyHashed(const BlockPtr& block, const Hash32& blockHash, const Hash32* txHashes);
  void addPlace(std::string_view key, Place p);
  static void addKey(std::vector<std::shared_ptr<KeyShard>>& shards, const Hash32& h, uint32_t height);

  size_t blocks_ = 0;
  Hash32 tipHash_{};
  std::vector<std::shared_ptr<BlockChunk>> blockChunks_;
  std::vector<std::shared_ptr<KeyShard>> blockKeys_;
  std::vector<std::shared_ptr<KeyShard>> txKeys_;
  std::vector<std::shared_ptr<PlaceShard>> places_;
  std::shared_ptr<const View> published_;  // null once a change follows it
};

}  // namespace varnak
