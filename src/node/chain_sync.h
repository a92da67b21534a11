// The chain's traffic with peers. The ledger keeps the chain state and never
// talks to a peer; this component decides what to ask peers and what to send
// them, and hands whatever comes back to the ledger to judge:
//   - conflict resolution: every peer's chain (conditionally, gzip-coded where
//     the peer offers it) and its checkpoint, judged by the ledger;
//   - after this node mined a block, its chain pushed to every peer ("/submit"
//     then "/consensus");
//   - a transaction this node admitted from a client, relayed to every peer;
//   - on every conflict-resolution pass, every peer's pool (conditionally:
//     only when it changed), whose transactions this node lacks go through
//     admission, so that a peer down during a relay, or restarted, catches up.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_run.h"
#include "ledger/blockchain.h"
#include "net/peer_provider.h"
#include "net/requester.h"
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
  // Sends this node's chain to every peer, one after the other.
  void PushChainToPeers();
  // Sends the transaction once to every peer, concurrently; returns when
  // every peer answered or failed (each bounded by the requester's limit).
  void RelayTransaction(const Transaction& tx);

  std::vector<std::string> Peers();
  // Peers whose chain's entity-tag conflict resolution remembers.
  size_t RememberedPeerTagsForTest() { return peerChainTags_.Size(); }

 private:
  bool resolveConflictsPass();
  HttpReply request(const std::string& method, const std::string& url, const std::string& body);
  HttpReply call(const HttpCall& call);
  HttpReply conditionalGet(const std::string& peer, std::string_view path, PeerChainTags& tags);

  const std::shared_ptr<Blockchain> ledger_;
  const std::shared_ptr<PeerProvider> peers_;
  const HttpCallRequester requester_;
  PeerChainTags peerChainTags_;
  PeerChainTags peerPoolTags_;
  SharedRun resolveRun_;
};

}  // namespace varnak
