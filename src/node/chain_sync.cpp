#include "node/chain_sync.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "ledger/validation.h"
#include "net/p2p.h"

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
  HttpCall sent = c;
  sent.headers.Set(std::string(kInstanceHeader), instanceId_);
  bytesSent_.fetch_add(c.body.size(), std::memory_order_relaxed);
  HttpReply r = requester_(sent);
  bytesReceived_.fetch_add(r.body.size(), std::memory_order_relaxed);
  return r;
}

ChainSync::~ChainSync() { StopRelay(); }

bool ChainSync::ResolveConflicts(std::chrono::steady_clock::time_point askedAt) {
  return resolveRun_.Run([this] { return resolveConflictsPass(); }, askedAt);
}

// With each peer: its checkpoint, then its chain by the range protocol when
// it speaks it, else whole; then every peer's pool, judged against the chain
// this pass chose.
bool ChainSync::resolveConflictsPass() {
  bool replaced = false;
  const std::vector<std::string> peers = Peers();
  peerChainTags_.KeepOnly(peers);
  {
    MutexLock lock(&statesMu_);
    for (auto it = states_.begin(); it != states_.end();) {
      it = std::find(peers.begin(), peers.end(), it->first) == peers.end() ? states_.erase(it) : std::next(it);
    }
  }
  for (const auto& peer : peers) {
    FetchPeerCheckpoint(peer);
    const RangeOutcome ranges = wholeChainOnly_ ? RangeOutcome::kNotSpoken : syncByRanges(peer);
    if (ranges == RangeOutcome::kAdopted) replaced = true;
    if (ranges == RangeOutcome::kNotSpoken && syncWholeChain(peer)) replaced = true;
  }
  // Peers found to be this node itself have left the list by now.
  const std::vector<std::string> pooled = Peers();
  peerPoolTags_.KeepOnly(pooled);
  for (const auto& peer : pooled) PullPeerPool(peer);
  if (replaced) {
    TipChanged();
    return true;
  }
  LogLine("Resolve conflicts: zincir korundu");
  return false;
}

// Each peer's chain is asked for with the entity-tag of the chain it offered
// last time, when that one was judged (adopted or not better): a peer whose
// chain has not changed answers 304 and costs no body and no validation. The
// chain comes gzip-coded from a peer that offers it.
bool ChainSync::syncWholeChain(const std::string& peer) {
  HttpReply r = conditionalGet(peer, "/chain", peerChainTags_);
  if (!r.status.ok()) {
    Logf("UYARI: {} zinciri alınamadı: {}", Quote(peer), r.status.message());
    return false;
  }
  if (answeredBySelf(peer, r)) return false;
  if (r.code != 200) return false;  // 304 among them: the chain judged last time
  ChainList candidate;
  if (Status st = DecodeChainJSON(r.body, &candidate); !st) {
    peerChainTags_.Forget(peer);
    Logf("UYARI: {} zinciri çözümlenemedi: {}", Quote(peer), st.message());
    return false;
  }
  const ChainAdoption verdict = ledger_->JudgeChain(candidate);
  if (verdict == ChainAdoption::kRefused) {
    peerChainTags_.Forget(peer);
  } else {
    peerChainTags_.Remember(peer, r.headers.Get("ETag"));
  }
  // Our tip is now the peer's: the relay has nothing to send it.
  if (verdict == ChainAdoption::kAdopted && !candidate.empty()) {
    notePeerHolds(peer, ChainMark{static_cast<int64_t>(candidate.size()) - 1, candidate.back()->Hash()});
  }
  return verdict == ChainAdoption::kAdopted;
}

ChainSync::RangeOutcome ChainSync::syncByRanges(const std::string& peer) {
  HttpReply r = request("GET", "http://" + peer + "/blocks/tip", "");
  if (!r.status.ok()) {
    Logf("UYARI: {} zinciri alınamadı: {}", Quote(peer), r.status.message());
    return RangeOutcome::kFailed;
  }
  if (answeredBySelf(peer, r)) return RangeOutcome::kFailed;
  if (r.code == 404) {
    notePeerWholeChainOnly(peer, true);
    return RangeOutcome::kNotSpoken;
  }
  notePeerWholeChainOnly(peer, false);
  PeerTip tip;
  if (Status st = r.code == 200 ? DecodePeerTip(r.body, &tip) : Status::Error("HTTP " + std::to_string(r.code));
      !st) {
    Logf("UYARI: {} zinciri alınamadı: {}", Quote(peer), st.message());
    return RangeOutcome::kFailed;
  }
  const auto ours = ledger_->Tip();
  if (tip.hash == ours->LastHash) {
    Hash32 h = ours->Last->Hash();
    notePeerHolds(peer, ChainMark{ours->Blocks - 1, h});
    return RangeOutcome::kInSync;
  }
  BigInt ourWork;
  if (!BigInt::FromDecimal(ours->Work, &ourWork)) ourWork = BigInt();
  // A peer's claim is only a reason to look: the blocks are judged by
  // themselves, their work counted from them.
  if (!betterChain(tip.work, tip.hash, ourWork, ours->LastHash)) return RangeOutcome::kNotBetter;
  const std::optional<ChainMark> shared = sharedWith(peer);
  if (!shared) return RangeOutcome::kFailed;
  return fetchRanges(peer, *shared, tip.height) ? RangeOutcome::kAdopted : RangeOutcome::kNotBetter;
}

std::optional<ChainMark> ChainSync::sharedWith(const std::string& peer) {
  HttpReply r = request("POST", "http://" + peer + "/blocks/locator", EncodeLocator(ledger_->Locator()));
  ChainMark shared;
  Status st = !r.status.ok()    ? r.status
              : r.code != 200   ? Status::Error("HTTP " + std::to_string(r.code))
                                : DecodeMark(r.body, &shared);
  if (!st) {
    Logf("UYARI: {} ile ortak blok bulunamadı: {}", Quote(peer), st.message());
    return std::nullopt;
  }
  return shared;
}

namespace {

// The candidate is judged after about this many bytes of new blocks, a
// quarter of what was fetched so far (within these bounds): the walk copies
// the candidate's list each time, so a long sync is judged a few dozen
// times, not once per range, and the blocks waiting to be judged stay a few
// tens of megabytes.
constexpr uint64_t kJudgeBytesMin = 4ull << 20;
constexpr uint64_t kJudgeBytesMax = 16ull << 20;
// Blocks fetched that did not (yet) make a better chain than ours are held
// up to this many bytes; a peer that sends more is dropped from the pass.
constexpr uint64_t kCandidateHoldMax = 512ull << 20;

}  // namespace

namespace {

// Ranges asked for one after another by a thread of their own and handed over
// in order, at most kAhead waiting, so the next ranges travel and decode
// while the candidate is judged.
class RangeFetcher {
 public:
  struct Fetched {
    Status status;
    BlockRange range;
    uint64_t bytes = 0;
    bool last = false;  // nothing follows it
  };
  using Get = std::function<HttpReply(int64_t from)>;

  // inRegions: make the blocks in regions of their own (for a long sync: a
  // region is 2 MiB in place, which a few blocks would hold for their life).
  RangeFetcher(Get get, int64_t from, bool inRegions)
      : get_(std::move(get)), inRegions_(inRegions), thread_([this, from] { run(from); }) {}
  ~RangeFetcher() {
    {
      MutexLock lock(&mu_);
      stop_ = true;
      cv_.SignalAll();
    }
    thread_.join();
  }
  Fetched Next() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (queue_.empty()) cv_.Wait();
    Fetched f = std::move(queue_.front());
    queue_.pop_front();
    cv_.SignalAll();
    return f;
  }

 private:
  static constexpr size_t kAhead = 2;

  void run(int64_t next) EXCLUDES(mu_) {
    while (true) {
      {
        MutexLock lock(&mu_);
        while (!stop_ && queue_.size() >= kAhead) cv_.Wait();
        if (stop_) return;
      }
      Fetched f;
      HttpReply r = get_(next);
      f.status = !r.status.ok()   ? r.status
                 : r.code != 200  ? Status::Error("HTTP " + std::to_string(r.code))
                                  : DecodeBlockRange(r.body, &f.range, inRegions_ ? &arena_ : nullptr);
      if (f.status && f.range.from != next) f.status = Status::Error("range does not start at the height asked for");
      f.bytes = r.body.size();
      const int64_t count = static_cast<int64_t>(f.range.blocks.size());
      f.last = !f.status || count == 0 || (f.range.tip >= 0 && next + count > f.range.tip);
      next += count;
      const bool last = f.last;
      {
        MutexLock lock(&mu_);
        queue_.push_back(std::move(f));
        cv_.SignalAll();
      }
      if (last) return;
    }
  }

  const Get get_;
  const bool inRegions_;
  // The blocks of a long sync are kept by the thousand once adopted: made in
  // regions of their own, they cost what the blocks of a loaded chain do.
  // Used by the fetching thread only; the blocks may outlive it.
  BulkArena arena_;
  Mutex mu_;
  CondVar cv_{&mu_};
  std::deque<Fetched> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

// From this many new blocks on, a sync makes its blocks in regions.
constexpr int64_t kRegionSyncBlocks = 4096;

bool ChainSync::fetchRanges(const std::string& peer, const ChainMark& shared, int64_t peerTip) {
  ChainCandidate candidate;
  if (!ledger_->StartCandidate(shared, &candidate)) return false;  // our chain changed; the next pass looks again
  const std::optional<PublicKey> oracle = ledger_->GameOracleKey();
  int64_t next = shared.height + 1;
  ChainList pending;
  uint64_t pendingBytes = 0;
  uint64_t fetched = 0;
  uint64_t heldUnadopted = 0;
  bool adopted = false;
  // The blocks judged last are adopted (appended to the chain file, indexed)
  // on a thread of their own while the next ones are judged: one adoption at
  // a time, in order, each of the candidate as it was when judged.
  struct Adoption {
    std::future<ChainAdoption> verdict;
    ChainMark tip;
    int64_t firstHeight = 0;
    uint64_t bytes = 0;
  };
  std::optional<Adoption> adopting;
  // Waits for the adoption under way; false when the pass ends with this peer.
  auto settle = [&]() -> bool {
    if (!adopting) return true;
    Adoption a = std::move(*adopting);
    adopting.reset();
    const ChainAdoption verdict = a.verdict.get();
    if (verdict == ChainAdoption::kAdopted) {
      adopted = true;
      heldUnadopted = 0;
      notePeerHolds(peer, a.tip);
      return true;
    }
    if (verdict == ChainAdoption::kRefused) {
      Logf("UYARI: {} geçersiz blok gönderdi (yükseklik {} ve sonrası), bu turda bırakıldı", Quote(peer),
           a.firstHeight);
      return false;
    }
    heldUnadopted += a.bytes;
    if (heldUnadopted > kCandidateHoldMax) {
      Logf("UYARI: {} zinciri {} bayttan fazla blok tuttuğu halde daha iyi olmadı, bu turda bırakıldı", Quote(peer),
           kCandidateHoldMax);
      return false;
    }
    return true;
  };
  RangeFetcher fetcher(
      [this, &peer](int64_t from) {
        return request("GET", "http://" + peer + "/blocks?from=" + std::to_string(from), "");
      },
      next, peerTip - shared.height >= kRegionSyncBlocks);
  // Every range brings at least one block or is the last, so the peer's tip
  // bounds the rounds; the hold bound ends a peer that keeps extending it.
  while (true) {
    RangeFetcher::Fetched f = fetcher.Next();
    if (!f.status) {
      Logf("UYARI: {} blokları alınamadı (yükseklik {}): {}", Quote(peer), next, f.status.message());
      break;
    }
    next += static_cast<int64_t>(f.range.blocks.size());
    fetched += f.bytes;
    pendingBytes += f.bytes;
    pending.insert(pending.end(), f.range.blocks.begin(), f.range.blocks.end());
    const uint64_t judgeAt = judgeEveryRange_ ? 0 : std::clamp(fetched / 4, kJudgeBytesMin, kJudgeBytesMax);
    if (!pending.empty() && (f.last || pendingBytes >= judgeAt)) {
      ChainVerdict why;
      const int64_t firstHeight = next - static_cast<int64_t>(pending.size());
      Blockchain::JudgedCandidate judged;
      const bool valid = ledger_->JudgeExtension(candidate, pending, oracle, &judged, &why);
      pending.clear();
      const bool goOn = settle();
      if (!valid) {
        Logf("UYARI: {} geçersiz blok gönderdi (yükseklik {} ve sonrası), bu turda bırakıldı", Quote(peer),
             firstHeight);
        break;
      }
      if (!goOn) break;
      Adoption a;
      a.tip = ChainMark{static_cast<int64_t>(candidate.Length()) - 1,
                        judged.hashes->blocks.empty() ? candidate.Tip()->Hash() : judged.hashes->blocks.back()};
      a.firstHeight = firstHeight;
      a.bytes = pendingBytes;
      try {
        a.verdict = std::async(std::launch::async, [this, judged] { return ledger_->AdoptJudged(judged); });
      } catch (const std::system_error&) {
        // No thread to be had: the batch is adopted here, before the next is judged.
        std::promise<ChainAdoption> done;
        done.set_value(ledger_->AdoptJudged(judged));
        a.verdict = done.get_future();
      }
      adopting = std::move(a);
      pendingBytes = 0;
    }
    if (f.last || next > std::max(peerTip, f.range.tip) + 1) break;
  }
  settle();
  if (adopted) {
    Logf("Zincir {} kaynağından aralıklarla eşitlendi: {} blok ({} bayt alındı)", Quote(peer),
         ledger_->TipHeight() + 1, fetched);
  }
  return adopted;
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

void ChainSync::TipChanged() {
  MutexLock lock(&relayMu_);
  relayWanted_ = true;
  relayCv_.SignalAll();
}

void ChainSync::StartRelay() {
  MutexLock lock(&relayMu_);
  if (relayThread_.joinable()) return;
  relayStop_ = false;
  relayThread_ = std::thread([this] { relayLoop(); });
}

void ChainSync::StopRelay() {
  std::thread worker;
  {
    MutexLock lock(&relayMu_);
    relayStop_ = true;
    relayCv_.SignalAll();
    worker = std::move(relayThread_);
  }
  if (worker.joinable()) worker.join();
}

void ChainSync::relayLoop() {
  while (true) {
    {
      MutexLock lock(&relayMu_);
      while (!relayWanted_ && !relayStop_) relayCv_.Wait();
      if (relayStop_) return;
      relayWanted_ = false;
    }
    RelayTip();
  }
}

// The peers are contacted concurrently, each exchange bounded by the
// requester's limit. The whole chain is encoded once, and only when a peer
// needs it.
void ChainSync::RelayTip() {
  const std::vector<std::string> peers = Peers();
  if (peers.empty()) return;
  const auto tip = ledger_->Tip();
  std::shared_ptr<const std::string> wholeChain;
  bool anyWhole = wholeChainOnly_;
  for (const auto& peer : peers) anyWhole = anyWhole || peerState(peer).wholeChainOnly;
  if (anyWhole) wholeChain = std::make_shared<const std::string>(ledger_->ChainJSON());
  std::vector<std::thread> senders;
  senders.reserve(peers.size());
  for (const auto& peer : peers) {
    if (!ValidPeerAddress(peer)) continue;
    senders.emplace_back([this, peer, tip, wholeChain] { relayTo(peer, tip, wholeChain); });
  }
  for (auto& t : senders) t.join();
}

void ChainSync::relayTo(const std::string& peer, const std::shared_ptr<const TipSnapshot>& tip,
                        const std::shared_ptr<const std::string>& wholeChain) {
  const PeerState state = peerState(peer);
  const int64_t tipHeight = tip->Blocks - 1;
  const Hash32 tipHash = tip->Last->Hash();
  if (state.holds.height == tipHeight && state.holds.hash == tipHash) return;  // it has our tip
  if (wholeChainOnly_ || state.wholeChainOnly) {
    if (wholeChain) pushWholeChain(peer, *wholeChain);
    return;
  }
  // The blocks after the highest one it is known to hold, when that is still
  // in our chain; else our tip alone, which is all a peer in step lacks.
  int64_t from = tipHeight;
  if (state.holds.height >= 0 && state.holds.height < tipHeight &&
      ledger_->HighestShared({state.holds}).height == state.holds.height) {
    from = state.holds.height + 1;
  }
  HttpReply r;
  bool pushed = pushBlocks(peer, from, &r);
  if (pushed && r.status.ok() && r.code == 404) {
    notePeerWholeChainOnly(peer, true);
    pushWholeChain(peer, wholeChain ? *wholeChain : ledger_->ChainJSON());
    return;
  }
  if (pushed && r.status.ok() && r.code == 409) {
    // It does not hold the block ours follow: the highest one both hold, and
    // the blocks after it when they fit in one push.
    const std::optional<ChainMark> shared = sharedWith(peer);
    pushed = false;
    if (shared && shared->height < tipHeight) pushed = pushBlocks(peer, shared->height + 1, &r);
  }
  if (!pushed) {
    // Too many blocks for one push: the peer pulls them in ranges.
    r = request("PUT", "http://" + peer + "/consensus", "");
  }
  if (!r.status.ok()) Logf("UYARI: yeni bloklar {} adresine iletilemedi: {}", Quote(peer), r.status.message());
}

bool ChainSync::pushBlocks(const std::string& peer, int64_t from, HttpReply* reply) {
  BlockRangeSnapshot snap = ledger_->BlocksFrom(from, rangeBytes_);
  std::string body;
  size_t count = 0;
  if (snap.file) {
    count = snap.count;
    std::string blocks(static_cast<size_t>(snap.file->end - snap.file->begin), '\0');
    if (!snap.file->file->ReadExactlyAt(snap.file->begin, blocks.data(), blocks.size()).ok()) return false;
    body = "{\"from\":" + std::to_string(from) + ",\"blocks\":[" + blocks + "]}";
  } else {
    count = snap.blocks.size();
    body = EncodeBlockPush(from, snap.blocks);
  }
  if (count == 0 || from + static_cast<int64_t>(count) - 1 < snap.tipHeight || body.size() > kBlockPushBodyLimit) {
    return false;
  }
  *reply = request("POST", "http://" + peer + "/blocks", body);
  if (!reply->status.ok() || answeredBySelf(peer, *reply)) return true;
  if (reply->code == 200) {
    ChainMark answered;
    // The peer's answer names its tip; when that is ours, it holds our chain.
    if (DecodeMark(reply->body, &answered).ok() && answered.height == snap.tipHeight &&
        HashText(answered.hash) == snap.tipHash) {
      notePeerHolds(peer, answered);
    }
  }
  return true;
}

bool ChainSync::pushWholeChain(const std::string& peer, const std::string& body) {
  HttpReply r = request("POST", "http://" + peer + "/submit", body);
  if (!r.status.ok()) {
    Logf("UYARI: zincir {} adresine itilemedi: {}", Quote(peer), r.status.message());
    return false;
  }
  if (answeredBySelf(peer, r)) return false;
  request("PUT", "http://" + peer + "/consensus", "");
  return true;
}

ChainSync::PushAnswer ChainSync::ReceivePush(const BlockRange& range, const std::string& sender) {
  auto answer = [this](int code, std::string_view status) {
    const auto tip = ledger_->Tip();
    JsonWriter w;
    w.BeginObject()
        .Key("status").String(status)
        .Key("height").Int(tip->Blocks - 1)
        .Key("hash").String(tip->LastHash)
        .EndObject();
    return PushAnswer{code, w.Take()};
  };
  if (range.blocks.empty()) return answer(400, "no blocks");
  const int64_t last = range.from + static_cast<int64_t>(range.blocks.size()) - 1;
  const ChainMark lastMark{last, range.blocks.back()->Hash()};
  std::string senderPeer;
  if (!sender.empty()) {
    MutexLock lock(&statesMu_);
    for (const auto& [address, state] : states_)
      if (state.instance == sender) senderPeer = address;
  }
  auto senderHolds = [&] {
    if (!senderPeer.empty()) notePeerHolds(senderPeer, lastMark);
  };
  if (ledger_->HighestShared({lastMark}).height == last) {
    senderHolds();
    return answer(200, "known");
  }
  // A push forking deep below our tip would cost a walk of our own chain to
  // judge; such a fork is pulled in ranges by conflict resolution instead.
  if (ledger_->TipHeight() - range.from >= kPushForkDepthMax) return answer(409, "fork too deep");
  ChainMark parent;
  if (range.from > 0) parent = ChainMark{range.from - 1, range.blocks.front()->PreviousHash()};
  ChainCandidate candidate;
  if (!ledger_->StartCandidate(parent, &candidate)) return answer(409, "unknown parent");
  ChainVerdict why;
  const ChainAdoption verdict = ledger_->ExtendCandidate(candidate, range.blocks, &why);
  if (verdict == ChainAdoption::kRefused) return answer(400, "invalid");
  senderHolds();
  if (verdict == ChainAdoption::kNotBetter) return answer(200, "not better");
  Logf("Zincir bir eşin ittiği {} blokla uzadı ({} blok)", range.blocks.size(), ledger_->TipHeight() + 1);
  TipChanged();
  return answer(200, "adopted");
}

ChainSync::PeerState ChainSync::peerState(const std::string& peer) {
  MutexLock lock(&statesMu_);
  auto it = states_.find(peer);
  return it == states_.end() ? PeerState{} : it->second;
}

void ChainSync::notePeerHolds(const std::string& peer, const ChainMark& mark) {
  MutexLock lock(&statesMu_);
  states_[peer].holds = mark;
}

void ChainSync::notePeerWholeChainOnly(const std::string& peer, bool on) {
  MutexLock lock(&statesMu_);
  states_[peer].wholeChainOnly = on;
}

bool ChainSync::answeredBySelf(const std::string& peer, const HttpReply& r) {
  const std::string id = r.headers.Get(std::string(kInstanceHeader));
  if (id.empty()) return false;
  if (id != instanceId_) {
    MutexLock lock(&statesMu_);
    states_[peer].instance = id;
    return false;
  }
  {
    MutexLock lock(&statesMu_);
    states_.erase(peer);
  }
  peerChainTags_.Forget(peer);
  if (peers_) peers_->ForgetSelf(peer);
  return true;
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
