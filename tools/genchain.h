// A generator of large valid chains for benchmarks and scale tests: real
// previous-hash links, a block reward per block, signed payments, proofs at
// the lowest difficulty. Every block lies below the economy fork, where the
// difficulty a block carries is not compared with the node's schedule, so
// difficulty 1 (one leading zero digit, 16 attempts on average) is valid, and
// the timestamps are spaced 60 seconds apart so the node's own difficulty
// stays at 1 after loading (nine intervals of 540 seconds lie between the
// raise and lower thresholds). The blocks come from the tests' chain builder
// (tests/support/chain_builder.h); this tool adds the keys derived from a
// seed, its own limits and the summary it prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/status.h"
#include "ledger/block.h"

namespace varnak::genchain {

struct Options {
  // Blocks in the chain, the genesis block included (at least 1).
  int64_t blocks = 1000;
  // A block of signed payments every this many blocks (0: none).
  int64_t paymentEvery = 10;
  // Signed payments in each such block.
  int64_t paymentsPerBlock = 1;
  // Value and fee of each payment, base units.
  int64_t paymentValue = 1000;
  int64_t paymentFee = 10;
  // Keys are derived from this text: the same seed gives the same addresses.
  std::string seed = "varnak-genchain";
  // Timestamp of the genesis block; 0: so that the last block is one
  // spacing before now.
  int64_t startNs = 0;
  int64_t spacingNs = 60'000'000'000;
};

struct Summary {
  // Receives every block reward and sends every payment.
  std::string minerAddress;
  // Receives every payment.
  std::string payeeAddress;
  int64_t payments = 0;
  // The miner's and the payee's balances at the tip, base units.
  int64_t minerBalance = 0;
  int64_t payeeBalance = 0;
  // Bytes written (WriteChainFile only).
  int64_t bytes = 0;
};

// Builds the chain block by block and hands each finished block to `sink`,
// genesis first. Fails (before the first block) when the options are out of
// range or the chain would reach the economy fork height.
Status Generate(const Options& options, const std::function<void(const BlockPtr&)>& sink, Summary* summary);

// Writes the chain file form the node writes and loads ({"version":2,"chain":
// [...]} without a checkpoint) to `out`, a batch of blocks at a time, so the
// memory stays flat however long the chain is.
Status WriteChainFile(const Options& options, std::FILE* out, Summary* summary);

}  // namespace varnak::genchain
