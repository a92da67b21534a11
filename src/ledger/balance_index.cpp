/*
 * Adds each block's transfers to 128-bit sums held in hashed shards, and hands out views that
 * share those shards by pointer. Apply reaches a sum through entry and Writable, which decides
 * whether the shard may be changed in place; Publish ends that permission by raising the epoch.
 * Nothing here locks, so callers must serialise changes and Publish.
 */
#include "ledger/balance_index.h"

namespace varnak {

BalanceIndex::BalanceIndex() : shards_(kShards), madeIn_(kShards, 0) {}

int64_t BalanceIndex::Saturate(Wide v) {
  if (v > static_cast<Wide>(INT64_MAX)) return INT64_MAX;
  if (v < static_cast<Wide>(INT64_MIN)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

size_t BalanceIndex::ShardOf(std::string_view address) {
  // The high bits pick the shard; each shard's table uses the whole hash.
  return (Hasher{}(address) >> 20) % kShards;
}

int64_t BalanceIndex::Find(const std::shared_ptr<const Shard>& shard, std::string_view address) {
  if (!shard) return 0;
  auto it = shard->find(address);
  return it == shard->end() ? 0 : Saturate(it->second);
}

// A shard stamped 0 is copied on the first change after Publish raises the epoch to 1, then
// stamped 1, so later changes in that epoch write in place.
BalanceIndex::Shard& BalanceIndex::Writable(std::string_view address) {
  published_.reset();
  const size_t i = ShardOf(address);
  std::shared_ptr<Shard>& shard = shards_[i];
  if (!shard) {
    shard = std::make_shared<Shard>();
  } else if (madeIn_[i] != epoch_) {
    // A view was given this shard: the change goes to a copy.
    shard = std::make_shared<Shard>(*shard);
  }
  madeIn_[i] = epoch_;
  return *shard;
}

BalanceIndex::Wide& BalanceIndex::entry(std::string_view address) {
  Shard& shard = Writable(address);
  if (auto it = shard.find(address); it != shard.end()) return it->second;
  return shard.emplace(std::string(address), 0).first->second;
}

void BalanceIndex::Apply(const Block& block) {
  for (const auto& t : block.Transactions()) {
    entry(t->Recipient()) += t->Value();
    // Widened before the fee is added, so the sum cannot overflow 64 bits. Sending 10 to oneself
    // with fee 1 nets +10 - 11 = -1.
    entry(t->Sender()) -= static_cast<Wide>(t->Value()) + t->Fee();
  }
}

void BalanceIndex::Rebuild(const ChainList& chain) {
  // Needed even though Writable resets it too: an empty chain never gets there, and Publish would
  // return the old view.
  published_.reset();
  // Fresh shards: views taken before keep the old ones.
  for (auto& shard : shards_) shard.reset();
  for (const auto& b : chain) Apply(*b);
}

int64_t BalanceIndex::Balance(std::string_view address) const { return Find(shards_[ShardOf(address)], address); }

int64_t BalanceIndex::View::Balance(std::string_view address) const {
  // A default-constructed view has no shards to index.
  return shards_.empty() ? 0 : Find(shards_[ShardOf(address)], address);
}

std::shared_ptr<const BalanceIndex::View> BalanceIndex::Publish() {
  if (!published_) {
    auto view = std::make_shared<View>();
    view->shards_.assign(shards_.begin(), shards_.end());
    published_ = std::move(view);
    // Every shard is the view's too from now on.
    ++epoch_;
  }
  return published_;
}

int64_t BalanceIndex::Walk(const ChainList& chain, std::string_view address) {
  Wide total = 0;
  for (const auto& b : chain) {
    for (const auto& t : b->Transactions()) {
      if (t->Recipient() == address) total += t->Value();
      if (t->Sender() == address) total -= static_cast<Wide>(t->Value()) + t->Fee();
    }
  }
  // Clamped only here, so a running total may pass the 64-bit range and come back.
  return Saturate(total);
}

}  // namespace varnak
