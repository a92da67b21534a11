// The chain's traffic with peers. The ledger keeps the chain state and never
// talks to a peer; this component decides what to ask peers and what to send
// them, and hands whatever comes back to the ledger to judge:
//   - conflict resolution: with a peer that speaks the range protocol
//     (node/block_protocol.h), its tip; when that is better than ours, the
//     highest block both hold (a locator) and the blocks after it, fetched
//     and judged a range at a time. With any other peer, its whole chain
//     (conditionally, gzip-coded where the peer offers it). Every peer's
//     checkpoint too;
//   - after this node's tip changed (a block mined, a chain adopted), the new
//     blocks pushed to every peer that speaks the range protocol, and the
//     whole chain to the others ("/submit" then "/consensus"), by a relay
//     thread, so the change's own caller never waits for a peer;
//   - a transaction this node admitted from a client, relayed to every peer;
//   - on every conflict-resolution pass, every peer's pool (conditionally:
//     only when it changed), whose transactions this node lacks go through
//     admission, so that a peer down during a relay, or restarted, catches up.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mutex.h"

#include "core/shared_run.h"
#include "ledger/blockchain.h"
#include "net/peer_provider.h"
#include "net/requester.h"
#include "node/block_protocol.h"
#include "node/peer_chain_tags.h"

namespace varnak {

class ChainSync {
 public:
  // `peers` may be null (no peers); `requester` may be empty (every exchange
  // then fails with a message).
  ChainSync(std::shared_ptr<Blockchain> ledger, std::shared_ptr<PeerProvider> peers, HttpCallRequester requester);
  // A plain requester: no header fields, no gzip (as with a peer that
  // ignores them).
  ChainSync(std::shared_ptr<Blockchain> ledger, std::shared_ptr<PeerProvider> peers, HttpRequester requester);
  ~ChainSync();

  // Speak only the whole-chain protocol with every peer (for networks of
  // older nodes, and tests); the range routes then answer 404.
  void SetWholeChainOnly(bool on) { wholeChainOnly_ = on; }
  bool WholeChainOnly() const { return wholeChainOnly_; }
  // This node's instance id (drawn when the component is made).
  const std::string& InstanceId() const { return instanceId_; }
  // The range protocol's answers hold about this many bytes of blocks
  // (tests make it small to see many ranges).
  void SetRangeBytesForTest(uint64_t n) { rangeBytes_ = n; }
  uint64_t RangeBytes() const { return rangeBytes_; }
  // The blocks a sync fetches are judged after every range of them, not
  // megabytes at a time (tests, to see many judged batches).
  void JudgeEveryRangeForTest() { judgeEveryRange_ = true; }

  // One conflict-resolution pass over every active peer; true when a peer's
  // chain was adopted. One pass at a time: a call asked for while a pass was
  // in flight (the periodic one or a "/consensus" request's) shares it and
  // returns its result.
  bool ResolveConflicts(std::chrono::steady_clock::time_point askedAt = std::chrono::steady_clock::now());
  // Asks the peer for its newest checkpoint and offers it to the ledger.
  void FetchPeerCheckpoint(const std::string& peer);
  // Asks the peer for its pool (with the entity-tag of the pool it offered
  // last time) and admits what this node lacks, at most kPoolPullMax
  // transactions per pass.
  void PullPeerPool(const std::string& peer);
  static constexpr size_t kPoolPullMax = 10000;
  // This node's tip changed: with the relay thread running it relays the new
  // tip soon after (once for any number of changes meanwhile) and this
  // returns at once; without it, nothing is sent.
  void TipChanged() EXCLUDES(relayMu_);
  void StartRelay() EXCLUDES(relayMu_);
  void StopRelay() EXCLUDES(relayMu_);
  // One relay of this node's tip to every peer, concurrently, in the
  // caller's thread: the new blocks to a peer that speaks the range protocol,
  // the whole chain to any other.
  void RelayTip();
  // Blocks a peer pushed ("POST /blocks"); `sender` is the instance id the
  // push carried. The answer's status and JSON body.
  struct PushAnswer {
    int code = 200;
    std::string body;
  };
  PushAnswer ReceivePush(const BlockRange& range, const std::string& sender);
  // Bytes of request and answer bodies this component sent to peers and
  // received from them (header fields not counted).
  uint64_t BytesSent() const { return bytesSent_.load(); }
  uint64_t BytesReceived() const { return bytesReceived_.load(); }
  // Sends the transaction once to every peer, concurrently; returns when
  // every peer answered or failed (each bounded by the requester's limit).
  void RelayTransaction(const Transaction& tx);

  std::vector<std::string> Peers();
  // Peers whose chain's entity-tag conflict resolution remembers.
  size_t RememberedPeerTagsForTest() { return peerChainTags_.Size(); }

 private:
  // What a pass made of one peer by the range protocol.
  enum class RangeOutcome { kNotSpoken, kFailed, kInSync, kNotBetter, kAdopted };
  // What this component knows of a peer.
  struct PeerState {
    std::string instance;  // the id its answers carry
    bool wholeChainOnly = false;  // answered 404 to the range routes
    ChainMark holds;  // the highest block of our chain it is known to hold
  };

  bool resolveConflictsPass();
  // The whole-chain exchange of conflict resolution with one peer.
  bool syncWholeChain(const std::string& peer);
  RangeOutcome syncByRanges(const std::string& peer);
  // Fetches the blocks after `shared` from the peer a range at a time and
  // judges them; true when a candidate was adopted.
  bool fetchRanges(const std::string& peer, const ChainMark& shared, int64_t peerTip);
  // The highest block of our chain the peer holds, by a locator; nullopt when
  // the exchange failed.
  std::optional<ChainMark> sharedWith(const std::string& peer);
  void relayTo(const std::string& peer, const std::shared_ptr<const TipSnapshot>& tip,
               const std::shared_ptr<const std::string>& wholeChain);
  bool pushWholeChain(const std::string& peer, const std::string& body);
  // Pushes our blocks from `from` to the tip when they fit in one push;
  // false when they do not (the caller asks the peer to pull instead).
  bool pushBlocks(const std::string& peer, int64_t from, HttpReply* reply);
  void relayLoop() EXCLUDES(relayMu_);
  PeerState peerState(const std::string& peer) EXCLUDES(statesMu_);
  void notePeerHolds(const std::string& peer, const ChainMark& mark) EXCLUDES(statesMu_);
  void notePeerWholeChainOnly(const std::string& peer, bool on) EXCLUDES(statesMu_);
  // The answer came from this node itself: the address leaves the registry.
  bool answeredBySelf(const std::string& peer, const HttpReply& r) EXCLUDES(statesMu_);

  HttpReply request(const std::string& method, const std::string& url, const std::string& body);
  HttpReply call(const HttpCall& call);
  HttpReply conditionalGet(const std::string& peer, std::string_view path, PeerChainTags& tags);

  const std::shared_ptr<Blockchain> ledger_;
  const std::shared_ptr<PeerProvider> peers_;
  const HttpCallRequester requester_;
  PeerChainTags peerChainTags_;
  PeerChainTags peerPoolTags_;
  SharedRun resolveRun_;
  bool wholeChainOnly_ = false;
  const std::string instanceId_ = NewInstanceId();
  uint64_t rangeBytes_ = kBlockRangeBytes;
  bool judgeEveryRange_ = false;
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<uint64_t> bytesReceived_{0};

  Mutex statesMu_;
  std::map<std::string, PeerState> states_ GUARDED_BY(statesMu_);

  Mutex relayMu_;
  CondVar relayCv_{&relayMu_};
  bool relayWanted_ GUARDED_BY(relayMu_) = false;
  bool relayStop_ GUARDED_BY(relayMu_) = false;
  std::thread relayThread_ GUARDED_BY(relayMu_);
};

}  // namespace varnak
