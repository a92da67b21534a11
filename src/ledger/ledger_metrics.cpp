/*
 * Counts admissions, refusals, mining attempts and chain changes in the default metrics registry.
 * Each group of counters is looked up once and kept as raw pointers in a function-local static, so
 * counting an event is little more than an array index and an increment. The arrays are indexed by
 * enum values, which ties the order of the label tables to those enums. TipPublished compares each
 * published chain with a remembered tail of the one before, to tell appended, adopted and
 * abandoned blocks apart and to keep the total work current.
 */
#include "ledger/ledger_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/metrics.h"
#include "ledger/pow.h"
#include "ledger/validation.h"

namespace varnak {
namespace {

// kNotDurable must stay the last refusal. One added after it would lie outside the arrays, and the
// range checks in the counting functions would leave it uncounted.
constexpr size_t kReasons = static_cast<size_t>(TxRefusal::kNotDurable) + 1;
// Blocks of the chain remembered for finding the fork point of a
// reorganisation; a deeper one is counted as at least this deep.
constexpr size_t kTailBlocks = 512;

// Indexed by the value of TxSource, so the order must follow that enum.
const std::array<std::string_view, 3> kSources = {"client", "peer", "journal"};

// Slot 0 of a source counts admitted transactions, the other slots its refusals by reason. Slot 0
// of dropped stays null, because a drop always has a reason.
struct AdmissionCounters {
  std::array<std::array<metrics::Counter*, kReasons>, 3> bySource{};
  std::array<metrics::Counter*, kReasons> dropped{};
};

const AdmissionCounters& LedgerAdmissionCounters() {
  // The language runs this initialiser once, even when several threads arrive together; later
  // calls only return the reference. The stored pointers rely on the registry keeping its counters
  // in place.
  static const AdmissionCounters counters = [] {
    AdmissionCounters c;
    auto& admitted = metrics::Default().Counters(
        "varnak_pool_admitted_transactions_total", "Transactions admitted into the pool, by where they came from.",
        {"source"});
    auto& refused = metrics::Default().Counters(
        "varnak_pool_refused_transactions_total",
        "Transactions refused at admission, by where they came from and the rule that refused them.",
        {"source", "reason"});
    auto& dropped = metrics::Default().Counters(
        "varnak_pool_dropped_transactions_total",
        "Pooled transactions dropped when the pool was judged again after the chain changed, by reason.", {"reason"});
    for (size_t s = 0; s < kSources.size(); ++s) {
      // kNone is value 0, so an admission and a refusal can be counted through the same index.
      c.bySource[s][0] = &admitted.With({kSources[s]});
      for (size_t r = 1; r < kReasons; ++r) {
        c.bySource[s][r] = &refused.With({kSources[s], TxRefusalLabel(static_cast<TxRefusal>(r))});
      }
    }
    for (size_t r = 1; r < kReasons; ++r) c.dropped[r] = &dropped.With({TxRefusalLabel(static_cast<TxRefusal>(r))});
    return c;
  }();
  return counters;
}

// byResult is indexed by MiningResult, so the names listed in the initialiser below must keep that
// enum's order.
struct MiningCounters {
  std::array<metrics::Counter*, 4> byResult{};
  metrics::Counter* hashes = nullptr;
  metrics::Gauge* rate = nullptr;
};

const MiningCounters& LedgerMiningCounters() {
  static const MiningCounters counters = [] {
    MiningCounters c;
    auto& attempts = metrics::Default().Counters(
        "varnak_mining_attempts_total",
        "Mining attempts by result: success (a block appended), stale (the tip changed during the search), "
        "timestamp_rejected, pow_rejected.",
        {"result"});
    const std::array<std::string_view, 4> names = {"success", "stale", "timestamp_rejected", "pow_rejected"};
    for (size_t i = 0; i < names.size(); ++i) c.byResult[i] = &attempts.With({names[i]});
    c.hashes = &metrics::Default().Counters("varnak_mining_hashes_total", "Proof-of-work hashes computed.").With({});
    c.rate = &metrics::Default()
                  .Gauges("varnak_mining_hash_rate_hashes_per_second",
                          "Hashes per second of the last mining attempt's proof-of-work search.")
                  .With({});
    return c;
  }();
  return counters;
}

struct ChainCounters {
  metrics::Counter* appended;
  metrics::Counter* adopted;
  metrics::Counter* reorgs;
  metrics::Counter* abandoned;
  metrics::Histogram* depth;
};

// The braces fill ChainCounters by position, so the registrations must stay in the order of its
// fields.
const ChainCounters& LedgerChainCounters() {
  static const ChainCounters counters = [] {
    metrics::Registry& r = metrics::Default();
    return ChainCounters{
        &r.Counters("varnak_chain_blocks_appended_total",
                    "Blocks that became part of the chain after start: mined here or adopted from peers.")
             .With({}),
        &r.Counters("varnak_chain_blocks_adopted_total",
                    "Blocks that became part of the chain after start from peers' chains or a submitted chain.")
             .With({}),
        &r.Counters("varnak_chain_reorganisations_total",
                    "Chain changes that abandoned blocks of the chain held before.")
             .With({}),
        &r.Counters("varnak_chain_abandoned_blocks_total", "Blocks abandoned by reorganisations.").With({}),
        &r.Histograms("varnak_chain_reorganisation_depth_blocks", "Blocks abandoned per reorganisation.", {},
                      {1, 2, 3, 5, 10, 20, 50, 100, 500})
             .With({}),
    };
  }();
  return counters;
}

// The chain rules' labels, by ChainRefusal value (kNone first).
constexpr std::array<std::string_view, 12> kChainRuleLabels = {
    "none",           "empty",        "null_entry",   "genesis_transactions", "broken_link",  "wrong_difficulty",
    "bad_timestamp",  "proof_not_met", "reward_form", "reward_count",         "reward_value", "transaction"};

struct CandidateCounters {
  // By chain rule (kTransaction's slot unused), by transaction rule, and the checkpoint.
  std::array<metrics::Counter*, kChainRuleLabels.size()> byChainRule{};
  std::array<metrics::Counter*, kReasons> byTxRule{};
  metrics::Counter* checkpoint = nullptr;
};

const CandidateCounters& LedgerCandidateCounters() {
  static const CandidateCounters counters = [] {
    auto& f = metrics::Default().Counters(
        "varnak_chain_candidates_refused_total",
        "Candidate chains refused (a peer's chain, a submitted chain, blocks a peer sent), by the first rule "
        "broken: a chain rule, tx_<rule> for a transaction's, or checkpoint.",
        {"reason"});
    CandidateCounters c;
    for (size_t i = 1; i < kChainRuleLabels.size(); ++i) {
      // The transaction rule gets no counter of its own and its slot stays null, because such
      // refusals are split by transaction rule below.
      if (i != static_cast<size_t>(ChainRefusal::kTransaction)) c.byChainRule[i] = &f.With({std::string(kChainRuleLabels[i])});
    }
    for (size_t r = 1; r < kReasons; ++r) {
      // The prefix keeps transaction rules apart from chain rules under the one "reason" label: a
      // replayed transaction counts as "tx_replay".
      c.byTxRule[r] = &f.With({"tx_" + std::string(TxRefusalLabel(static_cast<TxRefusal>(r)))});
    }
    c.checkpoint = &f.With({"checkpoint"});
    return c;
  }();
  return counters;
}

// One value for the whole process, outside ChainMetrics, so reading it needs no access to the tail
// or the other members.
std::atomic<double> totalWork{0};

// Reads the bytes with the most significant first: 1 then 2 gives 1 * 256 + 2 = 258. Above 2^53 a
// double rounds, so the result suits a metric and not a comparison of chains.
double WorkAsDouble(const BigInt& work) {
  double v = 0;
  for (uint8_t b : work.MagnitudeBytes()) v = v * 256 + b;
  return v;
}

}  // namespace

// Adds the lengths of six texts and a fixed 24 bytes per transaction: texts of 200 bytes in all
// count as 224. Object and allocation overhead is left out.
uint64_t PooledBytes(std::span<const TransactionPtr> txs) {
  uint64_t n = 0;
  for (const TransactionPtr& t : txs) {
    n += t->Sender().size() + t->Recipient().size() + t->SenderPublicKey().size() + t->SignatureText().size() +
         t->TxType().size() + t->Payload().size() + 3 * 8;
  }
  return n;
}

// These texts become metric label values, so changing one starts a new series and leaves the old
// one behind. The switch has no default, which lets the compiler warn about a refusal without a
// label.
std::string_view TxRefusalLabel(TxRefusal reason) {
  switch (reason) {
    case TxRefusal::kNone: return "none";
    case TxRefusal::kTypedBeforeGameFork: return "typed_before_game_fork";
    case TxRefusal::kPayloadTooLarge: return "payload_too_large";
    case TxRefusal::kNoTimestamp: return "no_timestamp";
    case TxRefusal::kNoKeyOrSignature: return "no_key_or_signature";
    case TxRefusal::kPaymentWithPayload: return "payment_with_payload";
    case TxRefusal::kBadAmount: return "bad_amount";
    case TxRefusal::kClaimFee: return "claim_fee";
    case TxRefusal::kClaimNotBurned: return "claim_not_burned";
    case TxRefusal::kMintFee: return "mint_fee";
    case TxRefusal::kMintNotBurned: return "mint_not_burned";
    case TxRefusal::kBadMintPayload: return "bad_mint_payload";
    case TxRefusal::kLandTransferValue: return "land_transfer_value";
    case TxRefusal::kItemTransferValue: return "item_transfer_value";
    case TxRefusal::kBadItemTransferPayload: return "bad_item_transfer_payload";
    case TxRefusal::kRewardAmount: return "reward_amount";
    case TxRefusal::kUnknownType: return "unknown_type";
    case TxRefusal::kItemNotSenders: return "item_not_senders";
    case TxRefusal::kItemPending: return "item_pending";
    case TxRefusal::kKeyNotSender: return "key_not_sender";
    case TxRefusal::kBadRecipient: return "bad_recipient";
    case TxRefusal::kBadLandPayload: return "bad_land_payload";
    case TxRefusal::kLandPending: return "land_pending";
    case TxRefusal::kLandNotSenders: return "land_not_senders";
    case TxRefusal::kCapitalTransfer: return "capital_transfer";
    case TxRefusal::kLandOwned: return "land_owned";
    case TxRefusal::kReplay: return "replay";
    case TxRefusal::kBadSignature: return "bad_signature";
    case TxRefusal::kNotEnoughBalance: return "not_enough_balance";
    case TxRefusal::kRewardSender: return "reward_sender";
    case TxRefusal::kNoOracleKey: return "no_oracle_key";
    case TxRefusal::kRewardNotOracle: return "reward_not_oracle";
    case TxRefusal::kRewardBadRecipient: return "reward_bad_recipient";
    case TxRefusal::kRewardBadSignature: return "reward_bad_signature";
    case TxRefusal::kRewardBudget: return "reward_budget";
    case TxRefusal::kNotDurable: return "not_durable";
  }
  return "unknown";
}

// Running the four initialisers creates all their series at once, so they exist at zero before the
// first event.
void RegisterLedgerMetrics() {
  LedgerAdmissionCounters();
  LedgerMiningCounters();
  LedgerChainCounters();
  LedgerCandidateCounters();
}

void CountCandidateRefused(const ChainVerdict& why) {
  const CandidateCounters& c = LedgerCandidateCounters();
  const size_t rule = static_cast<size_t>(why.reason);
  // A transaction's refusal is counted by its own rule only. For a verdict that names kTransaction
  // with kNone as the transaction rule, nothing is counted.
  if (why.reason == ChainRefusal::kTransaction) {
    const size_t r = static_cast<size_t>(why.tx);
    if (r > 0 && r < kReasons) c.byTxRule[r]->Inc();
  } else if (rule > 0 && rule < c.byChainRule.size() && c.byChainRule[rule]) {
    c.byChainRule[rule]->Inc();
  }
}

void CountCandidateRefusedByCheckpoint() { LedgerCandidateCounters().checkpoint->Inc(); }

// Takes both outcomes: kNone lands in the admitted slot, anything else in the refusal slot of that
// source.
void CountAdmission(TxSource source, TxRefusal outcome) {
  const size_t r = static_cast<size_t>(outcome);
  if (r < kReasons) LedgerAdmissionCounters().bySource[static_cast<size_t>(source)][r]->Inc();
}

void CountPoolDrop(TxRefusal reason) {
  const size_t r = static_cast<size_t>(reason);
  // Slot 0 holds a null pointer, so kNone must be kept out here, unlike in CountAdmission.
  if (r > 0 && r < kReasons) LedgerAdmissionCounters().dropped[r]->Inc();
}

void CountMiningAttempt(MiningResult result, int64_t hashes, double seconds) {
  const MiningCounters& m = LedgerMiningCounters();
  m.byResult[static_cast<size_t>(result)]->Inc();
  // Keeps a zero or negative count from being cast to a huge unsigned number.
  if (hashes > 0) {
    m.hashes->Inc(static_cast<uint64_t>(hashes));
    // Avoids dividing by zero; without a measured time the gauge keeps its previous rate.
    // 3,000,000 hashes in 2 seconds set it to 1,500,000.
    if (seconds > 0) m.rate->Set(static_cast<double>(hashes) / seconds);
  }
}

void ChainMetrics::TipPublished(const ChainList& chain) {
  if (chain.empty()) return;
  // A change of the pool alone leaves the tip as it was.
  if (!tail_.empty() && tail_.back() == chain.back() && tailStart_ + tail_.size() == chain.size()) return;
  // The first published chain only sets the starting work. Its blocks are not counted as appended,
  // since they were there at the start.
  if (tail_.empty()) {
    work_ = WorkAsDouble(chainWork(chain));
  } else {
    // The highest remembered block the new chain still holds at its height.
    const size_t oldLength = tailStart_ + tail_.size();
    size_t kept = tailStart_;  // blocks of the old chain still held: at least those before the tail
    // Walks down from the shorter of the two tips to the first common block and takes everything
    // below as shared. With 1000 old blocks, 1003 new ones and the last match at height 997, kept
    // is 998, so 2 blocks were abandoned and 5 added.
    for (size_t i = std::min(oldLength, chain.size()); i > tailStart_; --i) {
      // The pointer comparison settles blocks shared by both chains cheaply; SameBlock catches a
      // block that is held in another object.
      if (chain[i - 1] == tail_[i - 1 - tailStart_] || SameBlock(*chain[i - 1], *tail_[i - 1 - tailStart_])) {
        kept = i;
        break;
      }
    }
    const ChainCounters& c = LedgerChainCounters();
    if (kept < oldLength) {
      const size_t abandoned = oldLength - kept;
      c.reorgs->Inc();
      c.abandoned->Inc(abandoned);
      c.depth->Observe(static_cast<double>(abandoned));
    }
    // Also guards the unsigned subtraction, which would wrap if the new chain were shorter than
    // kept.
    if (chain.size() > kept) {
      const size_t added = chain.size() - kept;
      // Capped so that added - mined cannot wrap. With 5 added and 1 mined, 4 count as adopted.
      const size_t mined = std::min(minedPending_, added);
      c.appended->Inc(added);
      if (added > mined) c.adopted->Inc(added - mined);
    }
    // When the old chain was only extended, adding the new blocks' work is enough. After a
    // reorganisation the work of the abandoned blocks is still in work_, so the whole chain is
    // summed again.
    if (kept == oldLength) {
      for (size_t i = oldLength; i < chain.size(); ++i) work_ += WorkAsDouble(blockWork(*chain[i], static_cast<int64_t>(i)));
    } else {
      work_ = WorkAsDouble(chainWork(chain));
    }
  }
  // Pending mined blocks are used up by this change, so the next one cannot count them again.
  minedPending_ = 0;
  // Relaxed order is enough because readers take this one number and infer nothing about other
  // memory from it.
  totalWork.store(work_, std::memory_order_relaxed);
  // tailStart_ is the height of the first remembered block: 488 for a chain of 1000, 0 for one of
  // up to 512. It must be set together with tail_, because the walk above indexes the tail by
  // height less tailStart_.
  tailStart_ = chain.size() > kTailBlocks ? chain.size() - kTailBlocks : 0;
  tail_.assign(chain.begin() + static_cast<std::ptrdiff_t>(tailStart_), chain.end());
}

double ChainMetrics::TotalWork() { return totalWork.load(std::memory_order_relaxed); }

}  // namespace varnak
