#include "support/chain_builder.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ledger/balance_index.h"

namespace varnak::testing {

Account Account::New() { return FromKey(GeneratePrivateKey()); }

Account Account::FromKey(PrivateKey key) {
  Account a;
  a.address = AddressFromPublicKey(key.pub);
  a.key = std::move(key);
  return a;
}

int64_t ChainSummary::Balance(const std::string& address) const {
  auto it = balances.find(address);
  return it == balances.end() ? 0 : it->second;
}

namespace {

// Tries of the proof search before a block is given up.
constexpr int64_t kMaxProofTries = int64_t{1} << 24;
// Blocks encoded together when a chain file is written.
constexpr size_t kWriteBatch = 2048;

// The smallest nonce from 0 below maxTries whose proof at this height holds,
// tested exactly as validation tests it; false when there is none.
bool SearchNonce(Block& b, int64_t height, int64_t maxTries) {
  const ProofRule rule = ProofRule::At(b.difficulty, height);
  if (!rule.Satisfiable()) return false;
  Block covered = rule.Covered(b);
  for (int64_t nonce = 0; nonce < maxTries; ++nonce) {
    covered.nonce = nonce;
    if (rule.Meets(covered.Hash())) {
      b.nonce = nonce;
      return true;
    }
  }
  return false;
}

bool PaysAt(const ChainOptions& o, int64_t height) {
  return o.paymentEvery > 0 && o.paymentsPerBlock > 0 && height % o.paymentEvery == 0;
}

Status CheckOptions(const ChainOptions& o, int64_t firstHeight) {
  if (o.blocks < 1) return Status::Error("blocks must be at least 1");
  if (o.blocks < firstHeight) {
    return Status::Error("the chain already holds " + std::to_string(firstHeight) + " blocks, more than " +
                         std::to_string(o.blocks));
  }
  if (o.refuseEconomyFork && o.blocks - 1 >= economyForkHeight()) {
    return Status::Error("a chain of " + std::to_string(o.blocks) + " blocks reaches the economy fork height " +
                         std::to_string(economyForkHeight()));
  }
  const bool makesBlocks = o.blocks > std::max<int64_t>(firstHeight, 1);
  if (makesBlocks && o.rewardAddresses.empty()) return Status::Error("no reward address");
  if (!o.difficulty) return Status::Error("no difficulty");
  if (o.paymentEvery < 0 || o.paymentsPerBlock < 0) return Status::Error("payment counts must not be negative");
  if (o.paymentValue < 1 || o.paymentFee < 0) return Status::Error("a payment needs a value of at least 1 and a fee of at least 0");
  if (o.spacingNs < 1) return Status::Error("the block spacing must be positive");
  // Each block uses spacing - 1 nanoseconds below its own timestamp for the
  // timestamps of its reward and payments.
  if (o.paymentEvery > 0 && o.paymentsPerBlock + 2 > o.spacingNs) {
    return Status::Error("too many payments per block for the spacing");
  }
  if (o.paymentEvery > 0 && o.paymentsPerBlock > 0 && (o.payers.empty() || o.payees.empty())) {
    return Status::Error("payments need payers and payees");
  }
  if (o.miningTimeNs < 0 && o.miningTimeNs != kMeasuredMiningTime) return Status::Error("negative mining time");
  return Status::Ok();
}

// The genesis block as a new node makes it: no transactions (written null),
// nonce 0, difficulty 3, mining time 0.
BlockPtr Genesis(int64_t timestamp) {
  auto genesis = std::make_shared<Block>();
  genesis->timestamp = timestamp;
  genesis->previousHash = ZeroBlockHash();
  genesis->difficulty = MINING_DIFFICULTY;
  return genesis;
}

// Makes the blocks after a tip, one height at a time, and keeps the running
// balances of the addresses it pays.
class BlockMaker {
 public:
  explicit BlockMaker(const ChainOptions& o) : o_(o) {}

  // The payers' balances in the chain built on (none for a new chain).
  void StartFrom(const ChainList& chain) {
    if (chain.empty() || o_.paymentEvery <= 0) return;
    for (const Account& p : o_.payers) held_[p.address] = BalanceIndex::Walk(chain, p.address);
  }

  // The block at `height` on a tip with this hash and timestamp; `before`
  // holds the blocks below it when the height is at or beyond the economy
  // fork.
  Status Make(int64_t height, const Hash32& prevHash, int64_t prevTimestamp, const ChainList& before,
              BlockPtr* out) {
    const int64_t ts = prevTimestamp + o_.spacingNs;
    const bool economy = height >= economyForkHeight();
    const std::string& miner = o_.rewardAddresses[static_cast<size_t>(height) % o_.rewardAddresses.size()];
    const int64_t reward = minerRewardForHeight(height);

    std::vector<TransactionPtr> records;
    int64_t fees = 0;
    int64_t paid = 0;
    const Account* payer = nullptr;
    if (PaysAt(o_, height)) {
      payer = &o_.payers[static_cast<size_t>(height) % o_.payers.size()];
      const __int128 spend = static_cast<__int128>(o_.paymentValue) + o_.paymentFee;
      for (int64_t k = 0; k < o_.paymentsPerBlock; ++k) {
        // A payer that mines the block spends its reward (credited before its
        // payments) and the fees of its earlier payments too.
        const __int128 income = payer->address == miner ? static_cast<__int128>(reward) + fees : 0;
        if (held_[payer->address] + income - spend * (k + 1) < 0) {
          return Status::Error("the payer's balance cannot fund the payments at height " + std::to_string(height));
        }
        const std::string& payee = o_.payees[static_cast<size_t>(height + 1 + k) % o_.payees.size()];
        const int64_t when = ts - 2 - k;
        const std::string msg =
            TransactionSigningPayload(payer->address, payee, o_.paymentValue, o_.paymentFee, when, "", "");
        const std::optional<Signature> sig = Sign(payer->key, Sha256(msg));
        if (!sig) return Status::Error("signing a payment failed");
        records.push_back(Transaction::NewTypedSignedTransaction(payer->address, payee, o_.paymentValue,
                                                                 o_.paymentFee, when,
                                                                 PublicKeyToString(payer->key.pub), sig->String(),
                                                                 "", ""));
        fees += o_.paymentFee;
        ++paid;
      }
    }
    if (o_.extraRecords) {
      for (auto& t : o_.extraRecords(height, ts)) {
        if (t->Sender() != BLOCK_REWARD_SENDER) fees += t->Fee();
        records.push_back(std::move(t));
      }
    }

    auto b = std::make_shared<Block>();
    b->timestamp = ts;
    b->previousHash = prevHash;
    b->hasTransactions = true;
    b->transactions.reserve(records.size() + 1);
    b->transactions.push_back(RewardRecord(miner, reward + fees, ts - 1));
    for (auto& t : records) b->transactions.push_back(std::move(t));
    b->difficulty = economy ? expectedDifficulty(before, height) : o_.difficulty(height);
    // From the economy fork on the proof covers the whole block, mining time
    // included, so the block carries 0 as the node's miner writes it; below
    // it the proof leaves the mining time out and it is written after the search.
    b->miningTime = 0;
    const bool searched = economy || b->difficulty <= o_.maxSearchedDifficulty;
    const bool measured = !economy && o_.miningTimeNs == kMeasuredMiningTime;
    const int64_t searchStart = measured ? NowNanos() : 0;
    if (searched && !SearchNonce(*b, height, kMaxProofTries)) {
      return Status::Error("no nonce below " + std::to_string(kMaxProofTries) + " meets the proof at height " +
                           std::to_string(height));
    }
    if (!economy) b->miningTime = measured ? NowNanos() - searchStart : o_.miningTimeNs;

    held_[miner] += static_cast<__int128>(reward) + fees;
    gained_[miner] += static_cast<__int128>(reward) + fees;
    if (payer != nullptr) {
      const __int128 spent = paid * (static_cast<__int128>(o_.paymentValue) + o_.paymentFee);
      held_[payer->address] -= spent;
      gained_[payer->address] -= spent;
      for (int64_t k = 0; k < paid; ++k) {
        const std::string& payee = o_.payees[static_cast<size_t>(height + 1 + k) % o_.payees.size()];
        held_[payee] += o_.paymentValue;
        gained_[payee] += o_.paymentValue;
      }
    }
    payments_ += paid;
    *out = std::move(b);
    return Status::Ok();
  }

  void Summarize(ChainSummary* s) const {
    s->payments = payments_;
    for (const auto& [address, v] : gained_) s->balances[address] = static_cast<int64_t>(v);
  }

 private:
  const ChainOptions& o_;
  std::unordered_map<std::string, __int128> held_;    // funding: the chain built on included
  std::unordered_map<std::string, __int128> gained_;  // this build's blocks only
  int64_t payments_ = 0;
};

// Grows `chain` (kept: every block is appended to it; otherwise only handed
// to the sink, the chain staying empty unless the economy fork needs it).
Status Grow(ChainList& chain, bool keep, const ChainOptions& o, const BlockSink& sink, ChainSummary* summary) {
  const int64_t first = static_cast<int64_t>(chain.size());
  if (Status st = CheckOptions(o, first); !st) return st;
  // The scheduled targets from the economy fork on read the blocks before.
  const bool needsChain = keep || o.blocks - 1 >= economyForkHeight();
  BlockMaker maker(o);
  maker.StartFrom(chain);
  ChainSummary out;
  auto emit = [&](const BlockPtr& b) {
    if (needsChain) chain.push_back(b);
    if (sink) sink(b);
    ++out.blocks;
  };
  Hash32 prev;
  int64_t prevTs = 0;
  if (first == 0) {
    BlockPtr genesis = Genesis(o.firstTimestamp);
    prev = genesis->Hash();
    prevTs = genesis->timestamp;
    emit(genesis);
  } else {
    prev = chain.back()->Hash();
    prevTs = chain.back()->timestamp;
  }
  for (int64_t height = std::max<int64_t>(first, 1); height < o.blocks; ++height) {
    BlockPtr b;
    if (Status st = maker.Make(height, prev, prevTs, chain, &b); !st) return st;
    prev = b->Hash();
    prevTs = b->timestamp;
    emit(b);
  }
  maker.Summarize(&out);
  if (summary) *summary = std::move(out);
  return Status::Ok();
}

}  // namespace

Status BuildChain(const ChainOptions& options, const BlockSink& sink, ChainSummary* summary) {
  ChainList chain;
  return Grow(chain, /*keep=*/false, options, sink, summary);
}

ChainList BuildChain(const ChainOptions& options, std::string* error) {
  ChainList chain;
  if (Status st = Grow(chain, /*keep=*/true, options, nullptr, nullptr); !st) {
    if (error) *error = st.message();
    return {};
  }
  return chain;
}

Status ExtendChain(ChainList& chain, const ChainOptions& options, ChainSummary* summary) {
  return Grow(chain, /*keep=*/true, options, nullptr, summary);
}

bool AppendBlock(ChainList& chain, const std::string& miner, const std::vector<TransactionPtr>& records) {
  ChainOptions o;
  o.blocks = static_cast<int64_t>(chain.size()) + 1;
  o.rewardAddresses = {miner};
  o.spacingNs = NANOS_PER_SECOND;
  o.miningTimeNs = 0;
  o.extraRecords = [&records](int64_t, int64_t) { return records; };
  return ExtendChain(chain, o).ok();
}

ChainOptions SlowMiningOptions(const std::string& rewardAddress, int64_t nowNanos) {
  ChainOptions o;
  o.rewardAddresses = {rewardAddress};
  o.blocks = 10;
  o.difficulty = [](int64_t h) { return h == 9 ? int64_t{5} : int64_t{1}; };
  o.maxSearchedDifficulty = 2;
  o.firstTimestamp = nowNanos - 60 * NANOS_PER_SECOND;
  o.spacingNs = NANOS_PER_SECOND;
  return o;
}

// --- Chain files ---------------------------------------------------------------

std::string ChainFileText(const ChainList& chain, int64_t version) {
  JsonWriter w;
  w.BeginObject().Key("version").Int(version).Key("chain").BeginArray();
  for (const auto& b : chain) b->WriteJSON(w);
  w.EndArray().EndObject();
  return w.Take();
}

bool WriteChainFile(const std::filesystem::path& file, const ChainList& chain) {
  if (chain.empty()) return false;
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << ChainFileText(chain);
  return static_cast<bool>(out.flush());
}

bool WriteChainFile(const std::filesystem::path& dataDir, uint16_t apiPort, const ChainList& chain) {
  return WriteChainFile(dataDir / ("blockchain_" + std::to_string(apiPort) + ".json"), chain);
}

Status BuildChainFile(const ChainOptions& options, std::FILE* out, ChainSummary* summary) {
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
  ChainSummary s;
  Status st = BuildChain(
      options,
      [&](const BlockPtr& b) {
        batch.push_back(b);
        if (batch.size() >= kWriteBatch) flush();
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

// --- Records and edits -----------------------------------------------------------

TransactionPtr SignedRecord(const PrivateKey& key, std::string sender, std::string recipient, int64_t value,
                            int64_t fee, int64_t timestamp, std::string type, std::string payload) {
  const std::string msg = TransactionSigningPayload(sender, recipient, value, fee, timestamp, type, payload);
  auto sig = Sign(key, Sha256(msg));
  return Transaction::NewTypedSignedTransaction(std::move(sender), std::move(recipient), value, fee, timestamp,
                                                PublicKeyToString(key.pub), sig ? sig->String() : std::string(),
                                                std::move(type), std::move(payload));
}

TransactionPtr RewardRecord(std::string recipient, int64_t value, int64_t timestamp) {
  auto t = std::make_shared<Transaction>();
  t->senderBlockchainAddress = std::string(BLOCK_REWARD_SENDER);
  t->recipientBlockchainAddress = std::move(recipient);
  t->value = value;
  t->timestamp = timestamp;
  return t;
}

ChainList CopyChain(const ChainList& chain) {
  ChainList out;
  out.reserve(chain.size());
  for (const auto& b : chain) out.push_back(std::make_shared<Block>(*b));
  return out;
}

bool Remine(Block& b, int64_t height, int64_t maxTries) {
  if (blockPoWValid(b, height)) return true;
  return SearchNonce(b, height, maxTries);
}

bool Unmine(Block& b, int64_t height, int64_t maxTries) {
  for (int64_t nonce = 0; nonce < maxTries; ++nonce) {
    b.nonce = nonce;
    if (!blockPoWValid(b, height)) return true;
  }
  return false;
}

bool Reseal(ChainList& chain, size_t from, size_t keepLink) {
  for (size_t i = from; i < chain.size(); ++i) {
    if (i == 0) continue;
    if (i != keepLink) chain[i]->previousHash = chain[i - 1]->Hash();
    if (!Remine(*chain[i], static_cast<int64_t>(i))) return false;
  }
  return true;
}

void FixReward(Block& b, int64_t height) {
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

}  // namespace varnak::testing
