// Confirmed balances by address, kept in step with the chain: a balance is
// every value the address received minus every value and fee it sent, over
// all blocks, computed without rounding and saturated to 64 bits only when
// read. Appending a block applies its transactions; a chain that replaces
// another is indexed anew, so the index always equals the walk over the
// whole chain.
//
// The index is split into shards by address, shared copy-on-write with the
// views it publishes: a View is the balances at one moment, unchanging, and
// readable by any thread without the ledger's lock (the "/amount" answer
// reads the view published with the tip). A change after a view was taken
// copies only the shards it touches. A shard that was given to a view is
// never changed again, however long ago the view was let go: whether another
// thread still reads it is never asked (a reference count read on one thread
// does not order the other thread's reads before the change).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/block.h"

namespace varnak {

class BalanceIndex {
 public:
  using Wide = __int128;

 private:
  struct Hasher {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Shard = std::unordered_map<std::string, Wide, Hasher, std::equal_to<>>;

 public:
  // The balances at the moment the view was taken.
  class View {
   public:
    int64_t Balance(std::string_view address) const;

   private:
    friend class BalanceIndex;
    std::vector<std::shared_ptr<const Shard>> shards_;  // null: no address there
  };

  BalanceIndex();

  void Apply(const Block& block);
  void Rebuild(const ChainList& chain);

  // The confirmed balance, saturated to the 64-bit range.
  int64_t Balance(std::string_view address) const;

  // The balances as they stand now. Taking a view again without a change in
  // between gives the same view.
  std::shared_ptr<const View> Publish();

  static int64_t Saturate(Wide v);
  // The walk over every block, for checks and tests.
  static int64_t Walk(const ChainList& chain, std::string_view address);

 private:
  static constexpr size_t kShards = 4096;
  static size_t ShardOf(std::string_view address);
  static int64_t Find(const std::shared_ptr<const Shard>& shard, std::string_view address);
  // The shard of address, this index's own: copied first when a view shares it.
  Shard& Writable(std::string_view address);
  // The address's entry in its writable shard, made 0 when absent.
  Wide& entry(std::string_view address);

  std::vector<std::shared_ptr<Shard>> shards_;
  // The publication each shard was made in (epoch_ when it was made): a
  // shard made in an earlier one was given to a view and is copied before
  // it changes; one made since is this index's alone.
  std::vector<uint64_t> madeIn_;
  uint64_t epoch_ = 0;  // views published so far
  std::shared_ptr<const View> published_;  // null once a change follows it
};

}  // namespace varnak
