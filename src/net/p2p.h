// The peer registry: the node's list of other nodes, each known by its API
// address (host:port) and the time it was last seen, and its discovery from
// four sources in turn: the neighbour scan, DNS seeds, the bootstrap service
// and peer exchange.
//
// The registry holds at most MaxPeers entries (the node uses 20), evicting the
// longest-unseen one to make room; an entry is active while it was seen less
// than 30 minutes ago and is forgotten by the periodic cleanup once it is more
// than an hour old. Ages are measured on the monotonic clock.
//
// Locking: one reader-writer lock `mux` guards Nodes and nothing else; every
// operation on the entries takes it itself (EXCLUDES(mux)). No network
// traffic ever happens under it: discovery probes and fetches first and then
// calls AddNode per address; peer exchange works on a snapshot. The settings
// (MyAddress, Port, BootstrapURL, UseDNS, MaxPeers) are fixed before any task
// starts and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_annotations.h"
#include "net/neighbor.h"
#include "net/peer_provider.h"
#include "net/requester.h"

namespace varnak {

using PeerClock = std::chrono::steady_clock;

// An entry is active while its age is below this.
inline constexpr std::chrono::seconds ACTIVE_PEER_WINDOW{1800};
// The periodic cleanup removes entries older than this.
inline constexpr std::chrono::seconds INACTIVE_PEER_AGE{3600};
// Longest peer address taken: a 253-byte host name (or a bracketed IPv6
// literal), a colon and five port digits.
inline constexpr size_t MAX_PEER_ADDRESS_LEN = 261;

// A peer address as strangers may hand it over: host ":" port, where host is a
// DNS name (letters, digits, '-', '_', dot-separated labels of 1 to 63 bytes),
// an IPv4 literal, or an IPv6 literal in brackets, and port is 1 to 65535 in
// decimal. Everything else (blanks, control bytes, a second colon, a missing or
// zero port, over-long texts) is refused, so an address is safe to put into a
// URL, a log line or another node's peer list.
bool ValidPeerAddress(std::string_view address);

struct P2PNode {
  std::string Address;           // host:port, exactly as it was added
  PeerClock::time_point LastSeen;  // creation or last refresh
  int64_t Reputation = 0;        // set to 0 at creation; nothing reads or changes it
};

// The replaceable parts of the registry's world, for tests. Empty members
// mean the real facility: the system's network hooks and steady_clock::now.
struct P2PEnvironment {
  NetHooks net;
  std::function<PeerClock::time_point()> now;
};

class P2PNetwork : public PeerProvider {
 public:
  // MyAddress becomes GetHost() and the port ("host:port"). Nothing is logged
  // and, apart from what GetHost may look up, no traffic happens.
  static std::shared_ptr<P2PNetwork> NewP2PNetwork(uint16_t myPort, int64_t maxPeers, const std::string& bootstrapURL,
                                                   P2PEnvironment env = {});

  // Stops the periodic discovery task, if any, and waits for it.
  ~P2PNetwork() override;
  P2PNetwork(const P2PNetwork&) = delete;
  P2PNetwork& operator=(const P2PNetwork&) = delete;

  // Assembly-time settings.
  // The HTTP exchange used by the bootstrap and peer-exchange sources. The
  // node wires its HTTP client here, with a total limit per request; without
  // one every request fails.
  void SetHttpRequester(HttpRequester requester);
  // Logs "DNS seed kullanımı: true|false".
  void SetUseDNS(bool useDNS);

  const std::string& MyAddress() const { return myAddress; }
  uint16_t Port() const { return port; }
  const std::string& BootstrapURL() const { return bootstrapURL; }
  int64_t MaxPeers() const { return maxPeers; }
  bool UseDNS() const { return useDNS; }

  // Adds an address unchanged (no trimming, no probe), or refreshes its
  // LastSeen when present. The own address is ignored, and so is a text that
  // is not a ValidPeerAddress (the result is then false): the registry holds at
  // most MaxPeers entries of at most MAX_PEER_ADDRESS_LEN bytes. A new address
  // in a full registry first evicts the longest-unseen entry.
  bool AddNode(const std::string& address) EXCLUDES(mux);
  // Addresses seen less than 30 minutes ago, in no fixed order; never null.
  std::vector<std::string> GetActiveNodes() override EXCLUDES(mux);
  // Every address held, active or not.
  std::vector<std::string> GetKnownPeers() EXCLUDES(mux);
  // Removes the address, and AddNode ignores it from now on.
  void ForgetSelf(const std::string& address) override EXCLUDES(mux);
  // Removes entries whose age is greater than maxAge (equal survives).
  void CleanupInactiveNodes(PeerClock::duration maxAge) EXCLUDES(mux);
  // Number of entries.
  size_t NodeCount() EXCLUDES(mux);

  // Discovery sources.
  // IPv4 addresses of every DNS seed, each "ip:5001", in seed and resolver order.
  std::vector<std::string> ResolveDNSSeeds();
  // Probes the seed addresses and adds those that answer; 0 at once when the
  // DNS source is off. Returns the number added.
  int64_t ConnectToDNSSeeds();
  // Fetches the bootstrap list, probes and adds its entries, then registers.
  Status ConnectToBootstrap();
  // Posts {"address":MyAddress} to the bootstrap service.
  Status RegisterWithBootstrap();
  // Asks every known peer for its active list and adds every address unprobed.
  void GetPeersFromNodes();

  // One discovery pass over all sources, strictly in sequence.
  void DiscoverNodes(uint8_t startIp, uint8_t endIp, uint16_t startPort, uint16_t endPort);
  // Runs one pass in the caller, then starts a task that runs a pass on every
  // tick of a timer started on entry (missed ticks are not made up) followed
  // by the one-hour cleanup. Returns after the first pass. A second call while
  // the task runs only does its own first pass. A non-positive interval starts
  // no task.
  void RunNodeDiscovery(PeerClock::duration interval, uint8_t startIp, uint8_t endIp, uint16_t startPort,
                        uint16_t endPort) EXCLUDES(mux, stopMu);
  // Ends the periodic task: a pass in progress skips its remaining probes,
  // look-ups and requests, and so does every later pass. Waits until the task
  // has ended. Idempotent.
  void StopDiscovery() EXCLUDES(stopMu);

 private:
  P2PNetwork(uint16_t port, int64_t maxPeers, std::string bootstrapURL, P2PEnvironment env);

  PeerClock::time_point Now() const { return env.now(); }
  bool Stopping() EXCLUDES(stopMu);
  // The network steps of discovery; each fails at once after StopDiscovery.
  bool Probe(const std::string& host, uint16_t port);
  HostLookup Lookup(const std::string& name);
  HttpReply Request(const std::string& method, const std::string& url, const std::string& body);
  void discoveryLoop(PeerClock::duration interval, uint8_t startIp, uint8_t endIp, uint16_t startPort,
                     uint16_t endPort, PeerClock::time_point started) EXCLUDES(mux, stopMu);

  P2PEnvironment env;
  HttpRequester httpRequester;

  SharedMutex mux;  // guards Nodes only
  std::map<std::string, P2PNode> Nodes GUARDED_BY(mux);
  // Addresses found to be this node itself.
  std::set<std::string> selfAddresses GUARDED_BY(mux);

  const int64_t maxPeers;
  std::string myAddress;
  const std::string bootstrapURL;
  const uint16_t port;
  bool useDNS = false;

  // The periodic discovery task and its stop signal.
  Mutex stopMu;
  CondVar stopCv{&stopMu};
  bool stopRequested GUARDED_BY(stopMu) = false;
  std::thread discoveryTask GUARDED_BY(stopMu);
};

}  // namespace varnak
