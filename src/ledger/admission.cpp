// Transaction admission, balances and the relay of admitted transactions.
#include <thread>

#include "core/log.h"
#include "ledger/blockchain.h"
#include "ledger/forks.h"
#include "ledger/kind_rules.h"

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

int64_t Blockchain::pendingSpendLocked(const std::string& sender) const {
  Wide total = 0;
  for (const auto& t : transactionPool)
    if (t->Sender() == sender) total += static_cast<Wide>(t->Value()) + t->Fee();
  return BalanceIndex::Saturate(total);
}

int64_t Blockchain::pendingPlayRewardsLocked() const { return pendingPlayRewards(transactionPool); }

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

AdmissionResult Blockchain::CreateTypedTransaction(const TxArgs& tx) {
  if (AdmissionResult admitted = AddTypedTransaction(tx); !admitted) return admitted;
  relayTransaction(*tx.Record());
  return TxRefusal::kNone;
}

// Sends the admitted transaction once to every peer. The peers are contacted
// concurrently, each bounded by the client's 10-second limit, so the poster
// waits about 10 seconds at most however many peers are down.
void Blockchain::relayTransaction(const Transaction& tx) {
  const std::string body = TransactionRequest::FromRecord(tx).MarshalJSON();
  const std::vector<std::string> peers = Peers();
  std::vector<std::thread> senders;
  senders.reserve(peers.size());
  for (const auto& peer : peers) {
    if (peer.empty() || peer.find_first_of("/?#@ \t\r\n") != std::string::npos) continue;  // not a host:port
    senders.emplace_back([this, peer, &body] {
      HttpReply r = Request("PUT", "http://" + peer + "/transactions", body);
      if (!r.status.ok()) Logf("UYARI: işlem {} adresine iletilemedi: {}", Quote(peer), r.status.message());
    });
  }
  for (auto& t : senders) t.join();
}

TxRefusal Blockchain::addTransactionLocked(const TxArgs& tx) {
  const TxKind kind = ParseTxKind(tx.txType);
  if (kind != TxKind::kPayment && static_cast<int64_t>(chain.size()) < gameForkHeight())
    return TxRefusal::kTypedBeforeGameFork;
  if (tx.payload.size() > MAX_PAYLOAD_BYTES) return TxRefusal::kPayloadTooLarge;
  if (tx.timestamp < 1) return TxRefusal::kNoTimestamp;
  if (!tx.publicKey || !tx.signature) return TxRefusal::kNoKeyOrSignature;
  if (kind == TxKind::kPlayReward) return addPlayRewardLocked(tx);

  if (TxRefusal r = kindRuleRefusal(tx.txType, tx.value, tx.fee, tx.recipient, tx.payload); r != TxRefusal::kNone)
    return r;
  if (kind == TxKind::kTransferItem) {
    const std::string itemId = parseItemTransferPayload(tx.payload).value_or("");
    auto owner = game.itemOwner.find(itemId);
    if (owner == game.itemOwner.end() || owner->second != tx.sender)
      return TxRefusal::kItemNotSenders;
    if (pendingItemOpLocked(itemId)) return TxRefusal::kItemPending;
  }

  // The key is read once per sender (the cache), not at every payment.
  const KeyCache::Entry& key = admissionKeys.Get(*tx.publicKey);
  if (key.address != tx.sender) return TxRefusal::kKeyNotSender;
  if (!IsValidAddress(tx.recipient)) return TxRefusal::kBadRecipient;

  switch (kind) {
    case TxKind::kClaimHex:
    case TxKind::kTransferHex: {
      auto cell = parseLandPayload(tx.payload);
      if (!cell) return TxRefusal::kBadLandPayload;
      if (pendingLandOpLocked(*cell)) return TxRefusal::kLandPending;
      auto owner = game.landOwner.find(*cell);
      if (kind == TxKind::kTransferHex) {
        if (owner == game.landOwner.end() || owner->second != tx.sender)
          return TxRefusal::kLandNotSenders;
        auto capital = game.capitalOf.find(tx.sender);
        if (capital != game.capitalOf.end() && capital->second == *cell) return TxRefusal::kCapitalTransfer;
      } else if (owner != game.landOwner.end()) {
        return TxRefusal::kLandOwned;
      }
      break;
    }
    case TxKind::kPayment:
    case TxKind::kMintItem:
    case TxKind::kTransferItem:
    case TxKind::kPlayReward:
    case TxKind::kUnknown:
      break;
  }

  TransactionPtr candidate = tx.Record();
  const Hash32 hash = candidate->Hash();
  if (seenTransactions.Contains(hash)) return TxRefusal::kReplay;
  if (!key.key.Verify(Sha256(candidate->SigningPayload()), *tx.signature)) return TxRefusal::kBadSignature;
  const Wide available = static_cast<Wide>(calculateTotalAmountLocked(tx.sender)) - pendingSpendLocked(tx.sender);
  if (available < static_cast<Wide>(tx.value) + tx.fee) return TxRefusal::kNotEnoughBalance;

  transactionPool.push_back(candidate);
  seenTransactions.Insert(hash);
  publishTipLocked();
  return TxRefusal::kNone;
}

TxRefusal Blockchain::addPlayRewardLocked(const TxArgs& tx) {
  if (tx.sender != GAME_ORACLE_SENDER) return TxRefusal::kRewardSender;
  if (!gameOraclePublicKey) return TxRefusal::kNoOracleKey;
  if (!oraclePubKeyMatches(tx.publicKey, gameOraclePublicKey))
    return TxRefusal::kRewardNotOracle;
  if (TxRefusal r = kindRuleRefusal(tx.txType, tx.value, tx.fee, tx.recipient, tx.payload); r != TxRefusal::kNone)
    return r;
  if (!IsValidAddress(tx.recipient)) return TxRefusal::kRewardBadRecipient;
  // The sender, fee and type were checked above: the oracle's, 0, "play_reward".
  TransactionPtr record = tx.Record();
  const Hash32 hash = record->Hash();
  if (seenTransactions.Contains(hash)) return TxRefusal::kReplay;
  if (!admissionKeys.Get(*tx.publicKey).key.Verify(Sha256(record->SigningPayload()), *tx.signature))
    return TxRefusal::kRewardBadSignature;
  const Wide budget = static_cast<Wide>(gamePoolForHeight(static_cast<int64_t>(chain.size()))) + game.gamePoolAccrued;
  const Wide wanted = static_cast<Wide>(game.playMinted) + pendingPlayRewardsLocked() + tx.value;
  if (budget < wanted) return TxRefusal::kRewardBudget;
  transactionPool.push_back(record);
  seenTransactions.Insert(hash);
  publishTipLocked();
  return TxRefusal::kNone;
}

}  // namespace varnak
