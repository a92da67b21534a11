// Transaction admission, balances and the relay of admitted transactions.

#include "core/log.h"
#include "ledger/blockchain.h"
#include "ledger/forks.h"
#include "ledger/tx_rules.h"

namespace varnak {
namespace {

// Exact sums: amounts are int64, their sums are taken in 128 bits so that an
// overflowing sum can never pass a balance or budget test.
using Wide = BalanceIndex::Wide;

}  // namespace

TxArgs TxArgs::FromRequest(const TransactionRequest& r) {
  TxArgs tx;
  tx.sender = *r.SenderBlockchainAddress;
  tx.recipient = *r.RecipientBlockchainAddress;
  tx.value = *r.Value;
  tx.fee = r.FeeOrZero();
  tx.timestamp = *r.Timestamp;
  tx.txType = r.TypeOrEmpty();
  tx.payload = r.PayloadOrEmpty();
  tx.publicKey = PublicKeyFromString(*r.SenderPublicKey);
  tx.signature = SignatureFromString(*r.Signature);
  return tx;
}

TransactionPtr TxArgs::Record() const {
  return Transaction::NewTypedSignedTransaction(sender, recipient, value, fee, timestamp, PublicKeyToString(*publicKey),
                                                signature->String(), txType, payload);
}

// The confirmed balance comes from the index kept in step with the chain: a
// lookup, where the rule itself is the walk of BalanceIndex::Walk.
int64_t Blockchain::calculateTotalAmountLocked(const std::string& address) const { return balances.Balance(address); }

int64_t Blockchain::CalculateTotalAmount(const std::string& address) {
  const auto tip = Tip();
  return tip->Balances ? tip->Balances->Balance(address) : 0;
}

// The refusal's log line is written here, after the lock is released.
AdmissionResult Blockchain::AddTypedTransaction(const TxArgs& tx) {
  TxRefusal reason;
  {
    MutexLock lock(&mux);
    reason = addTransactionLocked(tx);
  }
  if (reason != TxRefusal::kNone) LogLine(RefusalLogLine(reason));
  return reason;
}

namespace {

// The state admission judges against: the confirmed balances and the game
// state at the tip, less what the pool already spends. A pooled transaction
// spends its sender's coins; what it brings its recipient is not spendable
// until a block confirms it. Pooled play rewards count against the budget.
class admissionView final : public TxStateView {
 public:
  admissionView(const BalanceIndex& balances, const GameState& game, std::span<const TransactionPtr> pool,
                const std::optional<PublicKey>& oracle, int64_t nextHeight)
      : balances_(balances), game_(game), pool_(pool), oracle_(oracle), nextHeight_(nextHeight) {}

  TxAmount Spendable(const std::string& address) override {
    Wide pending = 0;
    for (const auto& t : pool_)
      if (t->Sender() == address) pending += static_cast<Wide>(t->Value()) + t->Fee();
    return static_cast<Wide>(balances_.Balance(address)) - BalanceIndex::Saturate(pending);
  }
  const std::string* LandOwner(const std::string& cell) override { return find(game_.landOwner, cell); }
  const std::string* CapitalOf(const std::string& address) override { return find(game_.capitalOf, address); }
  const std::string* ItemOwner(const std::string& id) override { return find(game_.itemOwner, id); }
  TxAmount PlayBudgetLeft() override {
    return static_cast<Wide>(gamePoolForHeight(nextHeight_)) + game_.gamePoolAccrued - game_.playMinted -
           pendingPlayRewards(pool_);
  }
  const std::optional<PublicKey>& OracleKey() override { return oracle_; }

 private:
  static const std::string* find(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }
  const BalanceIndex& balances_;
  const GameState& game_;
  std::span<const TransactionPtr> pool_;
  const std::optional<PublicKey>& oracle_;
  const int64_t nextHeight_;
};

}  // namespace

// Admission: the transaction rules for the next block, then the pool's
// policy, the replay set, the rules against the state, and last the
// signature, the one costly step.
TxRefusal Blockchain::addTransactionLocked(const TxArgs& tx) {
  const int64_t nextHeight = static_cast<int64_t>(chain.size());
  TxFields fields;
  fields.sender = tx.sender;
  fields.recipient = tx.recipient;
  fields.value = tx.value;
  fields.fee = tx.fee;
  fields.timestamp = tx.timestamp;
  fields.txType = tx.txType;
  fields.payload = tx.payload;
  fields.hasKeyAndSignature = tx.publicKey && tx.signature;
  // The key is read once per sender (the cache), not at every payment.
  const KeyCache::Entry* key = tx.publicKey ? &admissionKeys.Get(*tx.publicKey) : nullptr;
  fields.keyIsSender = key && key->address == tx.sender;
  fields.key = tx.publicKey ? &*tx.publicKey : nullptr;

  TxSubject subject;
  if (TxRefusal r = CheckTxFields(fields, nextHeight, &subject); r != TxRefusal::kNone) return r;
  if (TxRefusal r = CheckAdmissionPolicy(fields, subject, transactionPool); r != TxRefusal::kNone) return r;
  TransactionPtr record = tx.Record();
  const Hash32 hash = record->Hash();
  if (seenTransactions.Contains(hash)) return TxRefusal::kReplay;
  admissionView state(balances, game, transactionPool, gameOraclePublicKey, nextHeight);
  if (TxRefusal r = CheckTxState(fields, subject, state); r != TxRefusal::kNone) return r;
  if (!key->key.Verify(Sha256(record->SigningPayload()), *tx.signature)) {
    return subject.kind == TxKind::kPlayReward ? TxRefusal::kRewardBadSignature : TxRefusal::kBadSignature;
  }
  transactionPool.push_back(record);
  seenTransactions.Insert(hash);
  publishTipLocked();
  return TxRefusal::kNone;
}

}  // namespace varnak
