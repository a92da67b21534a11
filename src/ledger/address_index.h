// The chain as an explorer reads it, kept in step with the chain like the
// balance index: the blocks by height, a block's height by its hash, a
// transaction's place by its hash, and every address's transactions in chain
// order (and every land plot's claims and transfers, under LandKey(cell)).
// Appending a block adds its entries; a chain that replaces another is
// indexed anew.
//
// Entries are compact, since a node holds millions of blocks: a transaction
// is named by its ordinal, its position in the whole chain (4 bytes; a table
// of each block's first ordinal turns it back into a height and an index),
// and the hash tables keep four bytes of each hash: each shard holds the
// heights of its blocks, or the ordinals of its transactions, packed under
// those bytes and sorted, so an insertion hashes nothing and a lookup hashes
// only the entries that share them. Every table is split into
// pieces shared copy-on-write with the views it publishes: a View is the
// index at one tip, unchanging, readable by any thread without the ledger's
// lock, and a later block copies only the pieces it touches (the last piece
// of the block tables, a few hash shards, the open tail of the touched
// addresses' lists). A piece that was given to a view is never changed
// again, however long ago the view was let go: whether another thread still
// reads it is never asked (a reference count read on one thread does not
// order the other thread's reads before the change).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
  // Block heights or transaction ordinals of one hash shard, each packed
  // under four bytes of its hash (the 32 bits after the shard's), sorted: an
  // insertion or a sort compares the packed numbers and hashes nothing, and a
  // look-up hashes only the entries that share those four bytes.
  using KeyShard = std::vector<uint64_t>;
  using BlockChunk = std::vector<BlockPtr>;
  using OrdinalChunk = std::vector<uint32_t>;
  // One key's transaction ordinals in chain order: full chunks shared and
  // never changed again, and an open tail.
  struct OrdinalList {
    std::vector<std::shared_ptr<const OrdinalChunk>> sealed;
    std::shared_ptr<OrdinalChunk> open;
    uint64_t openMadeIn = 0;  // the publication open was made in (see Own)
    size_t Size() const;
    uint32_t At(size_t i) const;
  };
  // The blocks and their first ordinals, in chunks of kBlockChunk.
  struct BlockTable {
    size_t blocks = 0;
    uint32_t txs = 0;  // ordinals given out
    Hash32 tipHash{};
    // A view's copy shares the chunks; only the index writes them, and only
    // chunks no view shares.
    std::vector<std::shared_ptr<BlockChunk>> chunks;
    std::vector<std::shared_ptr<OrdinalChunk>> firsts;
    const BlockPtr& Block(size_t height) const { return (*chunks[height / kBlockChunk])[height % kBlockChunk]; }
    uint32_t First(size_t height) const;  // of height == blocks: txs
    Hash32 HashAt(size_t height) const;
    Place PlaceOf(uint32_t ordinal) const;
    const Transaction& TxOf(uint32_t ordinal) const;
  };
  struct Hasher {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PlaceShard = std::unordered_map<std::string, OrdinalList, Hasher, std::equal_to<>>;

 public:
  // The index at the moment the view was taken.
  class View {
   public:
    // Blocks in the chain (the tip's height plus one); 0 for an empty view.
    int64_t Blocks() const { return static_cast<int64_t>(table_.blocks); }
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
    const OrdinalList* list(std::string_view key) const;
    BlockTable table_;
    std::vector<std::shared_ptr<const KeyShard>> blockKeys_;
    std::vector<std::shared_ptr<const KeyShard>> txKeys_;
    std::vector<std::shared_ptr<const PlaceShard>> places_;
  };

  AddressIndex();

  // The block becomes the next height.
  void Apply(const BlockPtr& block);
  // The same with its hash and its transactions' (in order) already known.
  void Apply(const BlockPtr& block, const Hash32& blockHash, std::span<const Hash32> txHashes);
  // txHashes, when given, are the hashes of the chain's transactions in chain
  // order (the loader computes them once for the replay set too); else they
  // are computed here.
  void Rebuild(const ChainList& chain, const std::vector<Hash32>* txHashes = nullptr);
  // The index as it stands now; the same view again while nothing changed.
  std::shared_ptr<const View> Publish();

  // The key under which a land plot's claims and transfers are kept.
  static std::string LandKey(std::string_view cell);

  static constexpr size_t kShards = 4096;
  static constexpr size_t kBlockChunk = 1024;
  static constexpr size_t kOrdinalChunk = 1024;

 private:
  // Appends the block to the block table and its addresses' lists; the
  // block hash is the one the chain links.
  void appendBlock(const BlockPtr& block, const Hash32& blockHash);
  void addOrdinal(std::string_view key, uint32_t ordinal);
  // Inserts into the hash shard at its place by hash.
  void insertBlockKey(const Hash32& h, uint32_t height);
  void insertTxKey(const Hash32& h, uint32_t ordinal);

  BlockTable table_;
  // The writable pieces: the last chunks of table_ are this index's own
  // (copied first when a view shares them).
  std::vector<std::shared_ptr<KeyShard>> blockKeys_;
  std::vector<std::shared_ptr<KeyShard>> txKeys_;
  std::vector<std::shared_ptr<PlaceShard>> places_;
  // The publication each writable piece was made in: a piece made in an
  // earlier one was given to a view and is copied before it changes; one
  // made in this one (epoch_) is this index's alone.
  std::vector<uint64_t> blockKeysMade_;
  std::vector<uint64_t> txKeysMade_;
  std::vector<uint64_t> placesMade_;
  uint64_t tailMadeIn_ = 0;  // the last chunks of table_
  uint64_t epoch_ = 0;       // views published so far
  std::shared_ptr<const View> published_;  // null once a change follows it
};

}  // namespace varnak
