#include "tools/genchain.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "ledger/blockchain.h"
#include "ledger/economy.h"
#include "ledger/forks.h"
#include "ledger/pow.h"
#include "ledger/transaction.h"

namespace varnak::genchain {
namespace {

// One leading zero hexadecimal digit: the easiest proof a block can carry.
constexpr int64_t LOWEST_DIFFICULTY = 1;
// Blocks encoded together when writing the file.
constexpr size_t WRITE_BATCH = 2048;

std::optional<PrivateKey> DerivedKey(const std::string& seed, std::string_view role) {
  return PrivateKeyFromScalar(Sha256(seed + "/" + std::string(role)));
}

TransactionPtr SignedPayment(const PrivateKey& key, const std::string& sender, const std::string& recipient,
                             int64_t value, int64_t fee, int64_t timestamp) {
  const std::string msg = TransactionSigningPayload(sender, recipient, value, fee, timestamp, "", "");
  const std::optional<Signature> sig = Sign(key, Sha256(msg));
  if (!sig) return nullptr;
  return Transaction::NewTypedSignedTransaction(sender, recipient, value, fee, timestamp, PublicKeyToString(key.pub),
                                                sig->String(), "", "");
}

// The smallest nonce from 0 whose proof holds, as a sequential search finds it.
void Mine(Block& b) {
  for (b.nonce = 0; !ValidProof(b.nonce, b.previousHash, b.transactions, b.hasTransactions, b.difficulty);
       ++b.nonce) {
  }
}

Status CheckOptions(const Options& o) {
  if (o.blocks < 1) return Status::Error("blocks must be at least 1");
  if (o.blocks - 1 >= economyForkHeight()) {
    return Status::Error("a chain of " + std::to_string(o.blocks) + " blocks reaches the economy fork height " +
                         std::to_string(economyForkHeight()) + ": set VARNAK_ECONOMY_FORK_HEIGHT to at least " +
                         std::to_string(o.blocks) + " for the generator and the node");
  }
  if (o.paymentEvery < 0 || o.paymentsPerBlock < 0) return Status::Error("payment counts must not be negative");
  if (o.paymentValue < 1 || o.paymentFee < 0) return Status::Error("a payment needs a value of at least 1 and a fee of at least 0");
  if (o.spacingNs < 1) return Status::Error("the block spacing must be positive");
  // Each block uses spacing - 1 nanoseconds below its own timestamp for the
  // timestamps of its transactions.
  if (o.paymentsPerBlock + 2 > o.spacingNs) return Status::Error("too many payments per block for the spacing");
  return Status::Ok();
}

}  // namespace

Status Generate(const Options& options, const std::function<void(const BlockPtr&)>& sink, Summary* summary) {
  if (Status st = CheckOptions(options); !st) return st;
  const std::optional<PrivateKey> minerKey = DerivedKey(options.seed, "miner");
  const std::optional<PrivateKey> payeeKey = DerivedKey(options.seed, "payee");
  if (!minerKey || !payeeKey) return Status::Error("the seed derives no valid key; choose another seed");
  const std::string miner = AddressFromPublicKey(minerKey->pub);
  const std::string payee = AddressFromPublicKey(payeeKey->pub);

  Summary out;
  out.minerAddress = miner;
  out.payeeAddress = payee;
  __int128 minerBalance = 0;
  __int128 payeeBalance = 0;

  const int64_t start =
      options.startNs != 0 ? options.startNs : NowNanos() - options.blocks * options.spacingNs;

  // The genesis block as a new node makes it: no transactions (written null),
  // nonce 0, difficulty 3, mining time 0.
  auto genesis = std::make_shared<Block>();
  genesis->timestamp = start;
  genesis->previousHash = ZeroBlockHash();
  genesis->difficulty = MINING_DIFFICULTY;
  Hash32 prev = genesis->Hash();
  sink(genesis);

  for (int64_t height = 1; height < options.blocks; ++height) {
    const int64_t ts = start + height * options.spacingNs;
    const bool pays = options.paymentEvery > 0 && height % options.paymentEvery == 0;
    const int64_t reward = minerRewardForHeight(height);

    std::vector<TransactionPtr> payments;
    int64_t fees = 0;
    if (pays) {
      for (int64_t k = 0; k < options.paymentsPerBlock; ++k) {
        // The block's reward (credited before its payments) funds them.
        const __int128 spend = static_cast<__int128>(options.paymentValue) + options.paymentFee;
        if (minerBalance + reward + fees - spend * (k + 1) < 0) {
          return Status::Error("the miner's balance cannot fund the payments at height " + std::to_string(height));
        }
        auto tx = SignedPayment(*minerKey, miner, payee, options.paymentValue, options.paymentFee, ts - 2 - k);
        if (!tx) return Status::Error("signing a payment failed");
        payments.push_back(std::move(tx));
        fees += options.paymentFee;
      }
    }

    auto b = std::make_shared<Block>();
    b->timestamp = ts;
    b->previousHash = prev;
    b->hasTransactions = true;
    // The reward first, with the block's fees; it is made one nanosecond
    // before the block, so every reward has a hash of its own.
    auto rewardTx = Transaction::NewTransaction(std::string(BLOCK_REWARD_SENDER), miner, reward + fees);
    rewardTx->timestamp = ts - 1;
    b->transactions.push_back(std::move(rewardTx));
    for (auto& p : payments) b->transactions.push_back(std::move(p));
    b->difficulty = LOWEST_DIFFICULTY;
    const int64_t searchStart = NowNanos();
    Mine(*b);
    b->miningTime = NowNanos() - searchStart;

    const int64_t paid = static_cast<int64_t>(b->transactions.size()) - 1;
    minerBalance += reward + fees - paid * (static_cast<__int128>(options.paymentValue) + options.paymentFee);
    payeeBalance += paid * static_cast<__int128>(options.paymentValue);
    out.payments += paid;

    prev = b->Hash();
    sink(b);
  }
  out.minerBalance = static_cast<int64_t>(minerBalance);
  out.payeeBalance = static_cast<int64_t>(payeeBalance);
  if (summary) *summary = std::move(out);
  return Status::Ok();
}

Status WriteChainFile(const Options& options, std::FILE* out, Summary* summary) {
  // The chain JSON form {"chain":[b0,b1,...]} from the ledger's own encoder,
  // a batch at a time; the file form is the same list after "version".
  static constexpr std::string_view kListOpen = "{\"chain\":[";
  static constexpr std::string_view kListClose = "]}";
  int64_t bytes = 0;
  bool writeFailed = false;
  bool first = true;
  auto put = [&](std::string_view s) {
    if (writeFailed) return;
    if (std::fwrite(s.data(), 1, s.size(), out) != s.size()) writeFailed = true;
    bytes += static_cast<int64_t>(s.size());
  };
  ChainList batch;
  auto flush = [&] {
    if (batch.empty()) return;
    const std::string json = EncodeChainJSON(batch);
    std::string_view blocks(json);
    blocks.remove_prefix(kListOpen.size());
    blocks.remove_suffix(kListClose.size());
    if (!first) put(",");
    put(blocks);
    first = false;
    batch.clear();
  };

  put("{\"version\":");
  put(std::to_string(chainFileVersion));
  put(",\"chain\":[");
  Summary s;
  Status st = Generate(
      options,
      [&](const BlockPtr& b) {
        batch.push_back(b);
        if (batch.size() >= WRITE_BATCH) flush();
      },
      &s);
  if (!st) return st;
  flush();
  put("]}");
  if (writeFailed || std::fflush(out) != 0) return Status::Error("writing the chain file failed");
  s.bytes = bytes;
  if (summary) *summary = std::move(s);
  return Status::Ok();
}

}  // namespace varnak::genchain
