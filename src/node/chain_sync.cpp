#include "node/chain_sync.h"

#include <thread>

#include "core/json_reader.h"
#include "core/log.h"

namespace varnak {

ChainSync::ChainSync(std::shared_ptr<Blockchain> ledger, std::shared_ptr<PeerProvider> peers,
                     HttpCallRequester requester)
    : ledger_(std::move(ledger)), peers_(std::move(peers)), requester_(std::move(requester)) {}

ChainSync::ChainSync(std::shared_ptr<Blockchain> ledger, std::shared_ptr<PeerProvider> peers, HttpRequester requester)
    : ChainSync(std::move(ledger), std::move(peers), CallsThrough(std::move(requester))) {}

std::vector<std::string> ChainSync::Peers() {
  if (peers_) return peers_->GetActiveNodes();
  return {};
}

HttpReply ChainSync::request(const std::string& method, const std::string& url, const std::string& body) {
  HttpCall c;
  c.method = method;
  c.url = url;
  c.body = body;
  return call(c);
}

HttpReply ChainSync::call(const HttpCall& c) {
  if (!requester_) {
    HttpReply r;
    r.status = Status::Error("HTTP istemcisi yapılandırılmamış");
    return r;
  }
  return requester_(c);
}

bool ChainSync::ResolveConflicts(std::chrono::steady_clock::time_point askedAt) {
  return resolveRun_.Run([this] { return resolveConflictsPass(); }, askedAt);
}

// Each peer's chain is asked for with the entity-tag of the chain it offered
// last time, when that one was judged (adopted or not better): a peer whose
// chain has not changed answers 304 and costs no body and no validation. The
// chain comes gzip-coded from a peer that offers it.
bool ChainSync::resolveConflictsPass() {
  bool replaced = false;
  const std::vector<std::string> peers = Peers();
  peerChainTags_.KeepOnly(peers);
  for (const auto& peer : peers) {
    FetchPeerCheckpoint(peer);
    HttpReply r = conditionalGet(peer, "/chain", peerChainTags_);
    if (!r.status.ok()) {
      Logf("UYARI: {} zinciri alınamadı: {}", Quote(peer), r.status.message());
      continue;
    }
    if (r.code != 200) continue;  // 304 among them: the chain judged last time
    ChainList candidate;
    if (Status st = DecodeChainJSON(r.body, &candidate); !st) {
      peerChainTags_.Forget(peer);
      Logf("UYARI: {} zinciri çözümlenemedi: {}", Quote(peer), st.message());
      continue;
    }
    const ChainAdoption verdict = ledger_->JudgeChain(candidate);
    if (verdict == ChainAdoption::kAdopted) replaced = true;
    if (verdict == ChainAdoption::kRefused) {
      peerChainTags_.Forget(peer);
    } else {
      peerChainTags_.Remember(peer, r.headers.Get("ETag"));
    }
  }
  // After the chains: a peer's pool is judged against the chain this pass
  // chose.
  peerPoolTags_.KeepOnly(peers);
  for (const auto& peer : peers) PullPeerPool(peer);
  if (replaced) return true;
  LogLine("Resolve conflicts: zincir korundu");
  return false;
}

// Asked with the entity-tag of what the peer offered last time (a 304 then
// costs no body), gzip-coded where the peer offers it.
HttpReply ChainSync::conditionalGet(const std::string& peer, std::string_view path, PeerChainTags& tags) {
  HttpCall c;
  c.url = "http://" + peer + std::string(path);
  c.acceptGzip = true;
  const std::string known = tags.Get(peer);
  if (!known.empty()) c.headers.Set("If-None-Match", known);
  return call(c);
}

void ChainSync::FetchPeerCheckpoint(const std::string& peer) {
  if (!ledger_->ChecksCheckpoints()) return;
  HttpReply r = request("GET", "http://" + peer + "/checkpoint", "");
  if (!r.status.ok() || r.code != 200) return;
  Checkpoint cp;
  if (!cp.UnmarshalJSON(r.body)) return;
  switch (ledger_->OfferCheckpoint(cp)) {
    case CheckpointOffer::kBadSignature:
      Logf("UYARI: {} geçersiz imzalı checkpoint gönderdi", Quote(peer));
      break;
    case CheckpointOffer::kAdopted:
      Logf("Checkpoint güncellendi: yükseklik={} ({} kaynağından)", cp.Height, Quote(peer));
      break;
    case CheckpointOffer::kNotNewer:
      break;
  }
}

namespace {

// A pool answer: {"transactions": null or [...], "length": n}. Entries past
// `limit` are read over and not kept.
Status DecodePeerPool(std::string_view body, size_t limit, std::vector<TxArgs>* out) {
  return DecodeJson(body, true, [&](JsonCursor& c) {
    return FieldReader("Pool")
        .Stream("transactions",
                [&](JsonCursor& list) -> Status {
                  bool wasNull = false;
                  if (Status st = list.ReadNullIf(&wasNull); !st || wasNull) return st;
                  if (list.Peek() != '[') return Status::Error("pool: transactions is not a list");
                  return list.ReadArray([&]() -> Status {
                    TransactionRequest tr;
                    if (Status st = tr.ReadJSON(list); !st) return st;
                    if (out->size() < limit && tr.Validate()) out->push_back(TxArgs::FromRequest(tr));
                    return Status::Ok();
                  });
                })
        .Read(c);
  });
}

}  // namespace

void ChainSync::PullPeerPool(const std::string& peer) {
  HttpReply r = conditionalGet(peer, "/transactions", peerPoolTags_);
  if (!r.status.ok() || r.code != 200) return;  // 304: the pool taken last time
  std::vector<TxArgs> txs;
  if (Status st = DecodePeerPool(r.body, kPoolPullMax, &txs); !st) {
    peerPoolTags_.Forget(peer);
    Logf("UYARI: {} havuzu çözümlenemedi: {}", Quote(peer), st.message());
    return;
  }
  const Blockchain::PeerPoolIntake intake = ledger_->AddPeerTransactions(txs);
  if (intake.admitted > 0)
    Logf("Havuz eşitlendi: {} kaynağından {} işlem alındı ({} reddedildi)", Quote(peer), intake.admitted,
         intake.refused);
  peerPoolTags_.Remember(peer, r.headers.Get("ETag"));
}

void ChainSync::PushChainToPeers() {
  const std::vector<std::string> peers = Peers();
  if (peers.empty()) return;
  const std::string body = ledger_->ChainJSON();
  for (const auto& peer : peers) {
    HttpReply r = request("POST", "http://" + peer + "/submit", body);
    if (!r.status.ok()) {
      Logf("UYARI: zincir {} adresine itilemedi: {}", Quote(peer), r.status.message());
      continue;
    }
    request("PUT", "http://" + peer + "/consensus", "");
  }
}

// The peers are contacted concurrently, each bounded by the requester's limit
// (10 seconds in the node), so the poster waits about that long at most
// however many peers are down.
void ChainSync::RelayTransaction(const Transaction& tx) {
  const std::string body = TransactionRequest::FromRecord(tx).MarshalJSON();
  const std::vector<std::string> peers = Peers();
  std::vector<std::thread> senders;
  senders.reserve(peers.size());
  for (const auto& peer : peers) {
    if (peer.empty() || peer.find_first_of("/?#@ \t\r\n") != std::string::npos) continue;  // not a host:port
    senders.emplace_back([this, peer, &body] {
      HttpReply r = request("PUT", "http://" + peer + "/transactions", body);
      if (!r.status.ok()) Logf("UYARI: işlem {} adresine iletilemedi: {}", Quote(peer), r.status.message());
    });
  }
  for (auto& t : senders) t.join();
}

}  // namespace varnak
