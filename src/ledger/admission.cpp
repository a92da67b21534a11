// Transaction admission, balances and the relay of admitted transactions.

#include <algorithm>
#include <optional>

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

// Admission with the lock held: the checks, then the pool and its journal.
TxRefusal Blockchain::admitLocked(const TxArgs& tx, TransactionPtr* record, uint64_t* ticket, Status* journal) {
  if (TxRefusal r = checkTransactionLocked(tx, record); r != TxRefusal::kNone) return r;
  if (Status st = pool.Append(*record, ticket); !st) {
    *journal = st;
    return TxRefusal::kNotDurable;
  }
  seenTransactions.Insert((*record)->Hash());
  publishTipLocked();
  return TxRefusal::kNone;
}

// The refusal's log line is written here, after the lock is released. The
// record is written to the pool's journal under the lock, in pool order, and
// synced after it, so that admissions arriving together share one sync.
AdmissionResult Blockchain::AddTypedTransaction(const TxArgs& tx) {
  TxRefusal reason;
  uint64_t ticket = 0;
  TransactionPtr record;
  Status journal;
  {
    MutexLock lock(&mux);
    reason = admitLocked(tx, &record, &ticket, &journal);
  }
  if (reason == TxRefusal::kNone && ticket != 0) {
    journal = pool.Sync(ticket);
    if (!journal) {
      // Not on disk: the client is told so, and the transaction leaves the
      // pool, unless a block took it meanwhile.
      MutexLock lock(&mux);
      if (pool.Remove(record)) {
        seenTransactions.Erase(record->Hash());
        publishTipLocked();
        reason = TxRefusal::kNotDurable;
      }
    }
  }
  if (reason == TxRefusal::kNotDurable) Logf("HATA: havuz günlüğü yazılamadı: {}", journal.message());
  if (reason != TxRefusal::kNone) LogLine(RefusalLogLine(reason));
  CountAdmission(TxSource::kClient, reason);
  return reason;
}

Blockchain::PeerPoolIntake Blockchain::AddPeerTransactions(const std::vector<TxArgs>& txs) {
  PeerPoolIntake intake;
  uint64_t last = 0;
  Status journal;
  // Each record is encoded and hashed before the lock is taken: under it, a
  // transaction this node has seen costs one lookup.
  std::vector<std::optional<Hash32>> hashes(txs.size());
  for (size_t i = 0; i < txs.size(); ++i)
    if (txs[i].publicKey && txs[i].signature) hashes[i] = txs[i].Record()->Hash();
  // The lock is given up between batches, so clients' admissions and the
  // read routes are not held up by a large pool.
  constexpr size_t kBatch = 128;
  for (size_t begin = 0; begin < txs.size(); begin += kBatch) {
    const size_t end = std::min(txs.size(), begin + kBatch);
    MutexLock lock(&mux);
    for (size_t i = begin; i < end; ++i) {
      const TxArgs& tx = txs[i];
      if (hashes[i] && seenTransactions.Contains(*hashes[i])) {
        ++intake.known;
        continue;
      }
      TransactionPtr record;
      uint64_t ticket = 0;
      Status refused;
      const TxRefusal outcome = admitLocked(tx, &record, &ticket, &refused);
      CountAdmission(TxSource::kPeer, outcome);
      if (outcome != TxRefusal::kNone) {
        ++intake.refused;
        if (!refused.ok()) journal = refused;
        continue;
      }
      ++intake.admitted;
      if (ticket != 0) last = ticket;
    }
  }
  if (last != 0) {
    if (Status st = pool.Sync(last); !st) journal = st;
  }
  if (!journal.ok()) Logf("UYARI: havuz günlüğü yazılamadı: {}", journal.message());
  return intake;
}

void Blockchain::RestorePool() {
  if (!pool.HasJournal()) return;
  std::vector<std::string> records;
  uint64_t cut = 0;
  if (Status st = pool.LoadJournal(&records, &cut); !st) {
    // The journal stays as it is for the operator; admissions append to it
    // once it can be opened.
    Logf("UYARI: havuz günlüğü okunamadı: {}", st.message());
    return;
  }
  if (cut > 0) Logf("UYARI: havuz günlüğünün yarım kalan son kaydı kesildi ({} bayt)", cut);
  std::vector<std::string> dropLines;
  size_t restored = 0;
  size_t confirmed = 0;
  {
    MutexLock lock(&mux);
    for (const auto& line : records) {
      TransactionRequest request;
      if (!request.UnmarshalJSON(line, false).ok() || !request.Validate()) {
        dropLines.push_back("UYARI: havuz günlüğünde okunamayan kayıt atlandı");
        continue;
      }
      TransactionPtr record;
      const TxRefusal r = checkTransactionLocked(TxArgs::FromRequest(request), &record);
      if (r != TxRefusal::kReplay) CountAdmission(TxSource::kJournal, r);
      if (r == TxRefusal::kNone) {
        // Already in the journal: into the pool only.
        pool.Update([&](std::vector<TransactionPtr>& txs) {
          txs.push_back(record);
          return false;
        });
        seenTransactions.Insert(record->Hash());
        ++restored;
        continue;
      }
      // A transaction a saved block holds is no longer waiting.
      if (r == TxRefusal::kReplay) {
        ++confirmed;
        continue;
      }
      const TransactionPtr t = request.Record();
      TxSubject subject;
      ReadTxSubject(ParseTxKind(t->TxType()), t->Payload(), &subject);
      dropLines.push_back(PoolDropLogLine(r, *t, subject));
    }
    publishTipLocked();
    // The journal is written anew only when it holds more than the pool.
    if (restored != records.size() || cut > 0) {
      pool.MarkJournalStale();
      compactPoolJournalLocked();
    }
  }
  for (const auto& line : dropLines) LogLine(line);
  if (!records.empty())
    Logf("Havuz günlüğünden {} işlem geri yüklendi ({} zaten zincirde, {} elendi)", restored, confirmed,
         records.size() - restored - confirmed);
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

// Admission's checks: the transaction rules for the next block, then the
// pool's policy, the replay set, the rules against the state, and last the
// signature, the one costly step. Changes nothing.
TxRefusal Blockchain::checkTransactionLocked(const TxArgs& tx, TransactionPtr* out) {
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
  TransactionPtr record = tx.Record();
  // The pool's policy and the state less the pool's spends, on one state of
  // the pool (the ledger lock keeps it from changing until the append).
  const TxRefusal pooled = pool.Read([&](std::span<const TransactionPtr> waiting) {
    mux.AssertHeld();  // run by Read, under the lock held here
    if (TxRefusal r = CheckAdmissionPolicy(fields, subject, waiting); r != TxRefusal::kNone) return r;
    if (seenTransactions.Contains(record->Hash())) return TxRefusal::kReplay;
    admissionView state(balances, game, waiting, gameOraclePublicKey, nextHeight);
    return CheckTxState(fields, subject, state);
  });
  if (pooled != TxRefusal::kNone) return pooled;
  if (!key->key.Verify(Sha256(record->SigningPayload()), *tx.signature)) {
    return subject.kind == TxKind::kPlayReward ? TxRefusal::kRewardBadSignature : TxRefusal::kBadSignature;
  }
  *out = std::move(record);
  return TxRefusal::kNone;
}

}  // namespace varnak
