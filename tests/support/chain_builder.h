// The one chain builder of the tests, the benchmarks and varnak-genchain:
// chains of blocks made by hand instead of by a node's miner, and the chain
// file forms they are handed over in. Free of GoogleTest.
//
//  - ChainOptions says what the blocks of a chain hold: how many, who receives
//    each block's reward, the first timestamp and the spacing, each block's
//    difficulty and whether its proof is searched, signed payments made from
//    given keys, further records of the caller's.
//  - BuildChain makes a new chain (the genesis block as a new node makes it,
//    then one block per height), in memory or handed block by block to a sink
//    (flat memory however long the chain); ExtendChain and AppendBlock grow an
//    existing chain (one mined by a ledger, say) the same way; BuildChainFile
//    writes a new chain straight into a chain file.
//  - Records and edits: signed records, rewards, copies of chains, re-mining
//    an edited block and re-linking the blocks after it, so that a test can
//    leave exactly the fault it means in a chain.
//
// Fork heights: the builder reads the process-wide heights (ledger/forks.h)
// as the ledger does, so a chain is built for the heights its process runs
// with: tests set them with ResetForkHeightsForTest (or the unit tests'
// ForkHeights), varnak-genchain from VARNAK_GAME_FORK_HEIGHT and
// VARNAK_ECONOMY_FORK_HEIGHT as the node does. The game fork splits each
// block's reward (minerRewardForHeight); below the economy fork a block's
// difficulty is its count of leading zero digits, from the fork on it is the
// scheduled compact target (expectedDifficulty) unless the options refuse to
// reach the fork at all.
//
// Mining-based fixtures that test the miner (a ledger's own Mining(), as in
// tests/unit/ledger_fixture.h) do not use this builder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/status.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "ledger/block.h"
#include "ledger/blockchain.h"
#include "ledger/chain_file.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/pow.h"
#include "ledger/transaction.h"

namespace varnak::testing {

// A key and the address it derives.
struct Account {
  PrivateKey key;
  std::string address;
  // A fresh random key.
  static Account New();
  static Account FromKey(PrivateKey key);
};

// --- What a built chain holds --------------------------------------------------

// The mining time ChainOptions::miningTimeNs takes for "the wall time of the
// block's proof search", as a node's miner records it.
inline constexpr int64_t kMeasuredMiningTime = -1;

struct ChainOptions {
  // Blocks in the chain, the genesis block included (at least 1). ExtendChain
  // grows a chain to this many blocks.
  int64_t blocks = 1;

  // The block at height h sends its reward, the height's miner share plus the
  // fees of the block's other records, to rewardAddresses[h % size]. Needed
  // for any block after the genesis block.
  std::vector<std::string> rewardAddresses;

  // Timestamp of the genesis block; every further block lies spacingNs after
  // the one before it (the tip, when a chain is extended). A block's reward
  // is timestamped one nanosecond before the block, its payments further
  // nanoseconds before that, so every record has a hash of its own.
  int64_t firstTimestamp = 0;
  int64_t spacingNs = 60 * NANOS_PER_SECOND;

  // Difficulty of the block at a height below the economy fork (leading zero
  // digits, 1 or more). The genesis block always has MINING_DIFFICULTY; from
  // the economy fork on every block carries the scheduled compact target.
  std::function<int64_t(int64_t height)> difficulty = [](int64_t) { return int64_t{1}; };
  // Below the economy fork, a block whose difficulty is above this keeps
  // nonce 0, its proof never searched: a node loads its own chain file
  // without checking proofs, so a test can hand it a tip of any difficulty
  // (16^d hashes on average would find one). 0: no proof below the fork is
  // searched. Every other block gets the smallest nonce from 0 that meets its
  // proof at its height, as validation checks it.
  int64_t maxSearchedDifficulty = MAX_WORK_DIFFICULTY;
  // Fail (before the first block) when the chain would reach the economy
  // fork height instead of following the compact targets from it on.
  bool refuseEconomyFork = false;

  // Mining time written in every block below the economy fork except the
  // genesis block (which has 0), nanoseconds; kMeasuredMiningTime: the wall
  // time of the block's search. From the fork on the proof covers the mining
  // time, and blocks carry 0 as the node's miner writes them.
  int64_t miningTimeNs = 1'000'000;

  // Signed payments: every block at a height divisible by paymentEvery (0:
  // none) holds paymentsPerBlock payments after its reward. Those of the
  // block at height h are signed by payers[h % size] and payment k goes to
  // payees[(h + 1 + k) % size], each of paymentValue with paymentFee. A
  // payer that is the block's reward address spends that reward too; a
  // payment its payer's balance cannot fund fails the build at its height.
  int64_t paymentEvery = 0;
  int64_t paymentsPerBlock = 1;
  int64_t paymentValue = 1000;
  int64_t paymentFee = 10;
  std::vector<Account> payers;
  std::vector<std::string> payees;

  // Further records of the block at a height with this timestamp, after its
  // payments (transfers, claims, play rewards, deliberately faulty records).
  // Their fees go into the reward; their transfers are not counted in the
  // summary's balances or the payers' funding.
  std::function<std::vector<TransactionPtr>(int64_t height, int64_t timestamp)> extraRecords;
};

// What a build made.
struct ChainSummary {
  // Blocks made by this build, the genesis block included when it made one.
  int64_t blocks = 0;
  // Signed payments made.
  int64_t payments = 0;
  // The balance each reward address, payer and payee gains and loses by the
  // rewards and payments of the blocks this build made (for a new chain
  // without extra records: the balances at the tip), base units.
  std::map<std::string, int64_t> balances;
  // Bytes written (BuildChainFile only).
  int64_t bytes = 0;

  int64_t Balance(const std::string& address) const;
};

using BlockSink = std::function<void(const BlockPtr&)>;

// Builds the chain block by block and hands each finished block to `sink`,
// genesis first; keeps only what the next block needs (the whole chain only
// when the chain reaches the economy fork, whose targets are scheduled from
// it). Fails before the first block when the options are out of range, or at
// the first height it cannot build validly (payments not funded, no nonce).
Status BuildChain(const ChainOptions& options, const BlockSink& sink, ChainSummary* summary = nullptr);

// The whole chain in memory; empty when the build failed (with the reason
// in *error when given).
ChainList BuildChain(const ChainOptions& options, std::string* error = nullptr);

// Grows `chain` on its tip to options.blocks blocks as BuildChain makes them
// (an empty chain gets the genesis block first). A payer's funding counts its
// balance in the chain as it was.
Status ExtendChain(ChainList& chain, const ChainOptions& options, ChainSummary* summary = nullptr);

// Appends one block holding a reward to `miner` and then `records`, one
// second after the tip, at difficulty 1 below the economy fork and the
// scheduled target from it on, with the smallest nonce from 0 that meets its
// proof. False when the block could not be made.
bool AppendBlock(ChainList& chain, const std::string& miner, const std::vector<TransactionPtr>& records);

// Ten blocks one second apart starting a minute before nowNanos, the last at
// difficulty 5 (its proof not searched): a node that loads them keeps 5 for
// its next block, about a million hashes (seconds of work) per proof.
ChainOptions SlowMiningOptions(const std::string& rewardAddress, int64_t nowNanos);

// --- Chain files ---------------------------------------------------------------

// {"version":2,"chain":[...]}: the chain file form as the ledger writes it,
// for tests that start a ledger from a chain it would never have built itself.
std::string ChainFileText(const ChainList& chain, int64_t version = chainFileVersion);

// Writes the chain file form to `file` (its directory created). False for an
// empty chain or when writing fails.
bool WriteChainFile(const std::filesystem::path& file, const ChainList& chain);
// Writes the chain file a node with this API port loads from dataDir
// (blockchain_<port>.json).
bool WriteChainFile(const std::filesystem::path& dataDir, uint16_t apiPort, const ChainList& chain);

// Builds a new chain (BuildChain) straight into the chain file form the node
// writes and loads, without a checkpoint, a batch of blocks at a time, so the
// memory stays flat however long the chain is.
Status BuildChainFile(const ChainOptions& options, std::FILE* out, ChainSummary* summary = nullptr);

// --- Records and edits -----------------------------------------------------------

// A transaction record signed with `key` over its signing payload. The sender
// text is given separately so a record can name a sender the key does not
// derive (the oracle's "GAME ORACLE", or a forged sender). A key that cannot
// sign leaves the signature empty.
TransactionPtr SignedRecord(const PrivateKey& key, std::string sender, std::string recipient, int64_t value,
                            int64_t fee, int64_t timestamp, std::string type = "", std::string payload = "");

// A block reward as mining makes it: fee 0, no key, signature, type or payload.
TransactionPtr RewardRecord(std::string recipient, int64_t value, int64_t timestamp);

inline TransactionPtr CopyTx(const TransactionPtr& t) { return std::make_shared<Transaction>(*t); }

// Blocks never change once in a chain: a copy is edited instead. The copy
// shares its transaction records; replace a record with CopyTx before editing.
ChainList CopyChain(const ChainList& chain);

// Searches the smallest nonce from 0 that satisfies the block's proof at this
// height, keeping the present nonce when it already does. False when no nonce
// below maxTries does.
bool Remine(Block& b, int64_t height, int64_t maxTries = int64_t{1} << 24);

// A nonce for which the block's proof fails (the block keeps its fields).
bool Unmine(Block& b, int64_t height, int64_t maxTries = 1 << 16);

// Links every block from index `from` on to its predecessor and re-mines it,
// so that a change in an earlier block leaves the later ones valid. The block
// at `keepLink` keeps its previous hash (a deliberately broken link).
bool Reseal(ChainList& chain, size_t from, size_t keepLink = SIZE_MAX);

// Sets the block's reward (the first "THE BLOCKCHAIN" transaction) to the
// miner's share at this height plus the block's fees, as mining does.
void FixReward(Block& b, int64_t height);

}  // namespace varnak::testing
