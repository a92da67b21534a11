// What conflict resolution remembers of each peer: the entity-tag of the
// chain the peer last offered, kept only when that chain was adopted or found
// no better than ours (our chain only ever gets better, so such a chain stays
// not better). Sent back in If-None-Match, it lets a peer whose chain has not
// changed answer 304 without a body. A chain refused as invalid is not
// remembered: validity can depend on the clock, so it is fetched whole again.
//
// Tags are peers' texts: only a valid entity-tag of at most MAX_TAG_BYTES is
// kept, for at most MAX_PEERS peers, and peers no longer listed are forgotten.
#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "net/http_negotiation.h"

namespace varnak {

class PeerChainTags {
 public:
  static constexpr size_t MAX_PEERS = 1024;
  static constexpr size_t MAX_TAG_BYTES = 256;

  // The peer's remembered tag, or the empty text.
  std::string Get(const std::string& peer) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = tags_.find(peer);
    return it == tags_.end() ? std::string() : it->second;
  }

  // Keeps tag for the peer; an unusable tag (absent, malformed, too long)
  // forgets the peer instead, as does a full table for a new peer.
  void Remember(const std::string& peer, const std::string& tag) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (tag.size() > MAX_TAG_BYTES || !ValidEntityTag(tag)) {
      tags_.erase(peer);
      return;
    }
    auto it = tags_.find(peer);
    if (it != tags_.end()) {
      it->second = tag;
    } else if (tags_.size() < MAX_PEERS) {
      tags_.emplace(peer, tag);
    }
  }

  void Forget(const std::string& peer) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    tags_.erase(peer);
  }

  // Forgets every peer not in the list.
  void KeepOnly(const std::vector<std::string>& peers) EXCLUDES(mu_) {
    const std::unordered_set<std::string> listed(peers.begin(), peers.end());
    MutexLock lock(&mu_);
    for (auto it = tags_.begin(); it != tags_.end();) {
      it = listed.count(it->first) ? std::next(it) : tags_.erase(it);
    }
  }

  size_t Size() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return tags_.size();
  }

 private:
  Mutex mu_;
  std::map<std::string, std::string> tags_ GUARDED_BY(mu_);
};

}  // namespace varnak
