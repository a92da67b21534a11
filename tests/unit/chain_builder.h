// Helpers for building and altering candidate chains by hand: signed
// transaction records, deep copies of blocks, and re-mining a changed block
// and the blocks after it so that only the intended fault remains. Free of
// GoogleTest so the benchmarks can use it too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "crypto/keys.h"
#include "ledger/block.h"
#include "ledger/blockchain.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/pow.h"
#include "ledger/transaction.h"

namespace varnak::testing {

// A transaction record signed with `key` over its signing payload. The sender
// text is given separately so a record can name a sender the key does not
// derive (the oracle's "GAME ORACLE", or a forged sender).
inline TransactionPtr SignedRecord(const PrivateKey& key, std::string sender, std::string recipient, int64_t value,
                                   int64_t fee, int64_t timestamp, std::string type = "", std::string payload = "") {
  const std::string msg = TransactionSigningPayload(sender, recipient, value, fee, timestamp, type, payload);
  auto sig = Sign(key, Sha256(msg));
  return Transaction::NewTypedSignedTransaction(std::move(sender), std::move(recipient), value, fee, timestamp,
                                                PublicKeyToString(key.pub), sig ? sig->String() : std::string(),
                                                std::move(type), std::move(payload));
}

// A block reward as mining makes it: fee 0, no key, signature, type or payload.
inline TransactionPtr RewardRecord(std::string recipient, int64_t value, int64_t timestamp) {
  auto t = Transaction::NewTransaction(std::string(BLOCK_REWARD_SENDER), std::move(recipient), value);
  t->timestamp = timestamp;
  return t;
}

inline TransactionPtr CopyTx(const TransactionPtr& t) { return std::make_shared<Transaction>(*t); }

// Blocks never change once in a chain: a copy is edited instead. The copy
// shares its transaction records; replace a record with CopyTx before editing.
inline ChainList CopyChain(const ChainList& chain) {
  ChainList out;
  out.reserve(chain.size());
  for (const auto& b : chain) out.push_back(std::make_shared<Block>(*b));
  return out;
}

// Searches the smallest nonce from 0 that satisfies the block's proof at this
// height, keeping the present nonce when it already does. False when no nonce
// below maxTries does.
inline bool Remine(Block& b, int64_t height, int64_t maxTries = int64_t{1} << 24) {
  if (blockPoWValid(b, height)) return true;
  for (int64_t nonce = 0; nonce < maxTries; ++nonce) {
    b.nonce = nonce;
    if (blockPoWValid(b, height)) return true;
  }
  return false;
}

// A nonce for which the block's proof fails (the block keeps its fields).
inline bool Unmine(Block& b, int64_t height, int64_t maxTries = 1 << 16) {
  for (int64_t nonce = 0; nonce < maxTries; ++nonce) {
    b.nonce = nonce;
    if (!blockPoWValid(b, height)) return true;
  }
  return false;
}

// Links every block from index `from` on to its predecessor and re-mines it,
// so that a change in an earlier block leaves the later ones valid. The block
// at `keepLink` keeps its previous hash (a deliberately broken link).
inline bool Reseal(ChainList& chain, size_t from, size_t keepLink = SIZE_MAX) {
  for (size_t i = from; i < chain.size(); ++i) {
    if (i == 0) continue;
    if (i != keepLink) chain[i]->previousHash = chain[i - 1]->Hash();
    if (!Remine(*chain[i], static_cast<int64_t>(i))) return false;
  }
  return true;
}

// Sets the block's reward (the first "THE BLOCKCHAIN" transaction) to the
// miner's share at this height plus the block's fees, as mining does.
inline void FixReward(Block& b, int64_t height) {
  int64_t fees = 0;
  for (const auto& t : b.transactions)
    if (t->Sender() != BLOCK_REWARD_SENDER) fees += t->Fee();
  for (auto& t : b.transactions) {
    if (t->Sender() == BLOCK_REWARD_SENDER) {
      t = CopyTx(t);
      t->value = minerRewardForHeight(height) + fees;
      return;
    }
  }
}

// Appends a block holding a reward to `miner` and then `txs`: linked to the
// tip, one second after it, at difficulty 1 below the economy fork and the
// scheduled difficulty from it on, its reward the height's share plus the
// fees, and mined. False when no nonce was found.
inline bool AppendBlock(ChainList& chain, const std::string& miner, const std::vector<TransactionPtr>& txs) {
  const int64_t h = static_cast<int64_t>(chain.size());
  std::vector<TransactionPtr> all{RewardRecord(miner, 0, chain.back()->timestamp + 1)};
  all.insert(all.end(), txs.begin(), txs.end());
  auto b = Block::NewBlock(0, chain.back()->Hash(), std::move(all), true, 1, 0);
  b->timestamp = chain.back()->timestamp + 1'000'000'000;
  chain.push_back(b);
  if (h >= economyForkHeight()) b->difficulty = expectedDifficulty(chain, h);
  FixReward(*b, h);
  return Remine(*b, h);
}

// The chain file form (version 2), as the ledger writes it, for tests that
// start a ledger from a chain it would never have built itself.
inline std::string ChainFileText(const ChainList& chain, int64_t version = 2) {
  JsonWriter w;
  w.BeginObject().Key("version").Int(version).Key("chain").BeginArray();
  for (const auto& b : chain) b->WriteJSON(w);
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace varnak::testing
