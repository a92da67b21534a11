// Prepared chain files for node processes: a genesis block like the one a new
// node makes, followed by blocks that each carry one block reward to a chosen
// address, written in the chain-file form the node loads at start-up.
//
// A node loads its chain file as it is; it validates only chains that other
// nodes offer it. So a prepared chain may carry blocks whose proof was never
// searched (a high difficulty that a test only wants the node to continue
// with); blocks whose difficulty is at most kMaxProvenDifficulty get a real
// leading-zero proof, which costs a few dozen hashes each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/json_writer.h"
#include "ledger/block.h"
#include "ledger/blockchain.h"
#include "ledger/economy.h"
#include "ledger/pow.h"
#include "ledger/transaction.h"

namespace varnak::e2e {

inline constexpr int64_t kMaxProvenDifficulty = 2;

struct ChainPlan {
  std::string rewardAddress;
  // Number of blocks, the genesis block included (at least 1).
  int64_t blocks = 1;
  // Difficulty of the block at a height (1 or more); the genesis block always
  // has the difficulty of a new ledger.
  std::function<int64_t(int64_t height)> difficulty = [](int64_t) { return int64_t{1}; };
  // Timestamp of the genesis block and the distance between blocks.
  int64_t firstTimestamp = 0;
  int64_t spacingNs = 60 * NANOS_PER_SECOND;
};

// Ten blocks one second apart ending a minute before now, the last at
// difficulty 5: a node that loads them keeps 5 for its next block, about a
// million hashes (seconds of work) per proof of work.
inline ChainPlan SlowMiningPlan(const std::string& rewardAddress, int64_t nowNanos) {
  ChainPlan plan;
  plan.rewardAddress = rewardAddress;
  plan.blocks = 10;
  plan.difficulty = [](int64_t h) { return h == 9 ? int64_t{5} : int64_t{1}; };
  plan.firstTimestamp = nowNanos - 60 * NANOS_PER_SECOND;
  plan.spacingNs = NANOS_PER_SECOND;
  return plan;
}

inline ChainList BuildChain(const ChainPlan& plan) {
  ChainList chain;
  auto genesis = std::make_shared<Block>();
  genesis->timestamp = plan.firstTimestamp;
  genesis->previousHash = ZeroBlockHash();
  genesis->difficulty = MINING_DIFFICULTY;
  chain.push_back(genesis);
  for (int64_t h = 1; h < plan.blocks; ++h) {
    const int64_t ts = plan.firstTimestamp + h * plan.spacingNs;
    auto reward = std::make_shared<Transaction>();
    reward->senderBlockchainAddress = std::string(BLOCK_REWARD_SENDER);
    reward->recipientBlockchainAddress = plan.rewardAddress;
    reward->value = minerRewardForHeight(h);
    reward->timestamp = ts;
    auto b = std::make_shared<Block>();
    b->timestamp = ts;
    b->previousHash = chain.back()->Hash();
    b->transactions = {reward};
    b->hasTransactions = true;
    b->difficulty = plan.difficulty(h);
    b->miningTime = 1'000'000;
    if (b->difficulty <= kMaxProvenDifficulty) {
      // Bounded: a proof at difficulty d turns up after 16^d tries on average.
      for (int64_t nonce = 0; nonce < 100'000'000; ++nonce) {
        if (ValidProof(nonce, b->previousHash, b->transactions, true, b->difficulty)) {
          b->nonce = nonce;
          break;
        }
      }
    }
    chain.push_back(b);
  }
  return chain;
}

// {"version":2,"chain":[...]}: the chain file form.
inline std::string ChainFileText(const ChainList& chain) {
  JsonWriter w;
  w.BeginObject().Key("version").Int(chainFileVersion).Key("chain").BeginArray();
  for (const auto& b : chain) b->WriteJSON(w);
  w.EndArray().EndObject();
  return w.Take();
}

// Writes the chain file a node with this API port loads from dataDir.
inline bool WriteChainFile(const std::filesystem::path& dataDir, uint16_t apiPort, const ChainList& chain) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  std::ofstream out(dataDir / ("blockchain_" + std::to_string(apiPort) + ".json"), std::ios::binary);
  out << ChainFileText(chain);
  return static_cast<bool>(out.flush());
}

}  // namespace varnak::e2e
