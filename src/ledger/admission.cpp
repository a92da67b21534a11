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
using Wide = __int128;

int64_t Saturate(Wide v) {
  if (v > static_cast<Wide>(INT64_MAX)) return INT64_MAX;
  if (v < static_cast<Wide>(INT64_MIN)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

bool Refuse(const char* message) {
  LogLine(message);
  return false;
}

}  // namespace

bool VerifyTransactionSignature(const std::optional<PublicKey>& pub, const std::optional<Signature>& sig,
                                const Transaction& tx) {
  if (!pub || !sig) return false;
  return Verify(*pub, Sha256(tx.SigningPayload()), *sig);
}

int64_t Blockchain::calculateTotalAmountLocked(const std::string& address) const {
  Wide total = 0;
  for (const auto& b : chain) {
    for (const auto& t : b->Transactions()) {
      if (t->Recipient() == address) total += t->Value();
      if (t->Sender() == address) total -= static_cast<Wide>(t->Value()) + t->Fee();
    }
  }
  return Saturate(total);
}

int64_t Blockchain::pendingSpendLocked(const std::string& sender) const {
  Wide total = 0;
  for (const auto& t : transactionPool)
    if (t->Sender() == sender) total += static_cast<Wide>(t->Value()) + t->Fee();
  return Saturate(total);
}

int64_t Blockchain::pendingPlayRewardsLocked() const { return pendingPlayRewards(transactionPool); }

int64_t Blockchain::CalculateTotalAmount(const std::string& address) {
  MutexLock lock(&mux);
  return calculateTotalAmountLocked(address);
}

bool Blockchain::AddTypedTransaction(const TxArgs& tx) {
  MutexLock lock(&mux);
  return addTransactionLocked(tx);
}

bool Blockchain::CreateTypedTransaction(const TxArgs& tx) {
  if (!AddTypedTransaction(tx)) return false;
  Transaction record;
  record.senderBlockchainAddress = tx.sender;
  record.recipientBlockchainAddress = tx.recipient;
  record.value = tx.value;
  record.fee = tx.fee;
  record.timestamp = tx.timestamp;
  record.senderPublicKey = PublicKeyToString(*tx.publicKey);
  record.signature = tx.signature->String();
  record.txType = tx.txType;
  record.payload = tx.payload;
  relayTransaction(record);
  return true;
}

// Sends the admitted transaction once to every peer. The peers are contacted
// concurrently, each bounded by the client's 10-second limit, so the poster
// waits about 10 seconds at most however many peers are down.
void Blockchain::relayTransaction(const Transaction& tx) {
  TransactionRequest req;
  req.SenderBlockchainAddress = tx.senderBlockchainAddress;
  req.RecipientBlockchainAddress = tx.recipientBlockchainAddress;
  req.SenderPublicKey = tx.senderPublicKey;
  req.Value = tx.value;
  req.Fee = tx.fee;
  req.Timestamp = tx.timestamp;
  req.Signature = tx.signature;
  req.Type = tx.txType;
  req.Payload = tx.payload;
  const std::string body = req.MarshalJSON();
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

bool Blockchain::addTransactionLocked(const TxArgs& tx) {
  const std::string& type = tx.txType;
  if (!type.empty() && static_cast<int64_t>(chain.size()) < gameForkHeight())
    return Refuse("ERROR: Tipli islemler oyun fork'undan once gecersiz");
  if (tx.payload.size() > MAX_PAYLOAD_BYTES) return Refuse("ERROR: Payload cok buyuk");
  if (tx.timestamp < 1) return Refuse("ERROR: Islemde zaman damgasi eksik");
  if (!tx.publicKey || !tx.signature) return Refuse("ERROR: Imza veya acik anahtar eksik");
  if (type == "play_reward") return addPlayRewardLocked(tx);

  if (const char* refusal = kindRuleRefusal(type, tx.value, tx.fee, tx.recipient, tx.payload)) return Refuse(refusal);
  if (type == TX_TYPE_TRANSFER_ITEM) {
    const std::string itemId = parseItemTransferPayload(tx.payload).value_or("");
    auto owner = game.itemOwner.find(itemId);
    if (owner == game.itemOwner.end() || owner->second != tx.sender)
      return Refuse("ERROR: Devredilen item gondericinin degil");
    if (pendingItemOpLocked(itemId)) return Refuse("ERROR: Ayni item icin bekleyen islem var");
  }

  if (AddressFromPublicKey(*tx.publicKey) != tx.sender)
    return Refuse("ERROR: Acik anahtar gonderici adresiyle eslesmiyor");
  if (!IsValidAddress(tx.recipient)) return Refuse("ERROR: Gecersiz alici adresi (checksum dogrulamasi basarisiz)");

  if (type == "claim_hex" || type == "transfer_hex") {
    auto cell = parseLandPayload(tx.payload);
    if (!cell) return Refuse("ERROR: Gecersiz tapu payload'i");
    if (pendingLandOpLocked(*cell)) return Refuse("ERROR: Ayni hucre icin bekleyen islem var");
    auto owner = game.landOwner.find(*cell);
    if (type == "transfer_hex") {
      if (owner == game.landOwner.end() || owner->second != tx.sender)
        return Refuse("ERROR: Devredilen hucre gondericinin degil");
      auto capital = game.capitalOf.find(tx.sender);
      if (capital != game.capitalOf.end() && capital->second == *cell) return Refuse("ERROR: Baskent devredilemez");
    } else if (owner != game.landOwner.end()) {
      return Refuse("ERROR: Hucrenin zaten sahibi var");
    }
  }

  // The key and signature texts are rebuilt from the parsed values, so the
  // record always carries them in lower case whatever the client sent.
  TransactionPtr candidate = Transaction::NewTypedSignedTransaction(
      tx.sender, tx.recipient, tx.value, tx.fee, tx.timestamp, PublicKeyToString(*tx.publicKey),
      tx.signature->String(), tx.txType, tx.payload);
  const std::string hash = candidate->HashStr();
  if (seenTransactions.count(hash)) return Refuse("ERROR: Islem zaten islendi (replay reddedildi)");
  if (!VerifyTransactionSignature(tx.publicKey, tx.signature, *candidate)) return Refuse("ERROR: Verify Transaction");
  const Wide available = static_cast<Wide>(calculateTotalAmountLocked(tx.sender)) - pendingSpendLocked(tx.sender);
  if (available < static_cast<Wide>(tx.value) + tx.fee) return Refuse("ERROR: Not enough balance in a wallet");

  transactionPool.push_back(candidate);
  seenTransactions.insert(hash);
  return true;
}

bool Blockchain::addPlayRewardLocked(const TxArgs& tx) {
  if (tx.sender != GAME_ORACLE_SENDER) return Refuse("ERROR: Oyun odulu gondericisi GAME_ORACLE_SENDER olmali");
  if (!gameOraclePublicKey) return Refuse("ERROR: Oyun oracle anahtari yapilandirilmamis");
  if (!oraclePubKeyMatches(tx.publicKey, gameOraclePublicKey))
    return Refuse("ERROR: Oyun odulu oracle anahtariyla imzalanmamis");
  if (const char* refusal = kindRuleRefusal(tx.txType, tx.value, tx.fee, tx.recipient, tx.payload))
    return Refuse(refusal);
  if (!IsValidAddress(tx.recipient)) return Refuse("ERROR: Oyun odulu alicisi gecersiz adres");
  TransactionPtr record = Transaction::NewTypedSignedTransaction(
      std::string(GAME_ORACLE_SENDER), tx.recipient, tx.value, 0, tx.timestamp, PublicKeyToString(*tx.publicKey),
      tx.signature->String(), "play_reward", tx.payload);
  const std::string hash = record->HashStr();
  if (seenTransactions.count(hash)) return Refuse("ERROR: Islem zaten islendi (replay reddedildi)");
  if (!VerifyTransactionSignature(tx.publicKey, tx.signature, *record)) return Refuse("ERROR: Oyun odulu imzasi gecersiz");
  const Wide budget = static_cast<Wide>(gamePoolForHeight(static_cast<int64_t>(chain.size()))) + game.gamePoolAccrued;
  const Wide wanted = static_cast<Wide>(game.playMinted) + pendingPlayRewardsLocked() + tx.value;
  if (budget < wanted) return Refuse("ERROR: Oyun odul havuzu butcesi asildi");
  transactionPool.push_back(record);
  seenTransactions.insert(hash);
  return true;
}

}  // namespace varnak
