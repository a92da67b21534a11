#include "net/p2p.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "net/dns_seeds.h"

namespace varnak {
namespace {

// A decimal number that fits in 16 unsigned bits: digits only, no sign.
std::optional<uint16_t> ParseDecimalPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The port of a bootstrap entry: any text that does not read gives port 0.
uint16_t parsePort(std::string_view text) { return ParseDecimalPort(text).value_or(0); }

// An answer body read as a JSON array of texts: only the first JSON value
// counts, null reads as an empty list and a null element as an empty text.
// Anything else (HTML, an object, a non-text element) is an error.
Status DecodeAddressList(std::string_view body, std::vector<std::string>* out) {
  out->clear();
  return DecodeJson(body, /*allow_trailing=*/true, [out](JsonCursor& c) -> Status {
    bool wasNull = false;
    if (Status st = c.ReadNullIf(&wasNull); !st || wasNull) return st;
    if (c.Peek() != '[') {
      return Status::Error(std::string("json: cannot unmarshal ") + c.PeekTypeName() + " into a list of addresses");
    }
    return c.ReadArray([&]() -> Status {
      bool itemNull = false;
      if (Status st = c.ReadNullIf(&itemNull); !st) return st;
      if (itemNull) {
        out->emplace_back();
        return Status::Ok();
      }
      if (c.Peek() != '"') {
        return Status::Error(std::string("json: cannot unmarshal ") + c.PeekTypeName() + " into an address");
      }
      if (!c.Charge(sizeof(std::string))) return c.Failure();
      std::string address;
      if (Status st = ReadStringCharged(c, &address); !st) return st;
      out->push_back(std::move(address));
      return Status::Ok();
    });
  });
}

// "a.b.c.d" for an IPv4 text or an IPv4-mapped IPv6 text; nullopt otherwise.
std::optional<std::string> IPv4Text(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return text;
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf) != nullptr) return std::string(buf);
  }
  return std::nullopt;
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace

bool ValidPeerAddress(std::string_view address) {
  if (address.size() > MAX_PEER_ADDRESS_LEN) return false;
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto p = ParseDecimalPort(address.substr(colon + 1));
  if (!p || *p == 0) return false;
  const std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr a6{};
    return inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
  }
  return ValidHostName(host);
}

std::shared_ptr<P2PNetwork> P2PNetwork::NewP2PNetwork(uint16_t myPort, int64_t maxPeers,
                                                      const std::string& bootstrapURL, P2PEnvironment env) {
  return std::shared_ptr<P2PNetwork>(new P2PNetwork(myPort, maxPeers, bootstrapURL, std::move(env)));
}

P2PNetwork::P2PNetwork(uint16_t port, int64_t maxPeers, std::string bootstrapURL, P2PEnvironment environment)
    : env(std::move(environment)), maxPeers(maxPeers), bootstrapURL(std::move(bootstrapURL)), port(port) {
  env.net = env.net.WithSystemDefaults();
  if (!env.now) env.now = [] { return PeerClock::now(); };
  myAddress = fmt::format("{}:{}", GetHost(env.net), port);
}

P2PNetwork::~P2PNetwork() { StopDiscovery(); }

void P2PNetwork::SetHttpRequester(HttpRequester requester) { httpRequester = std::move(requester); }

void P2PNetwork::SetUseDNS(bool flag) {
  useDNS = flag;
  Logf("DNS seed kullanımı: {}", flag ? "true" : "false");
}

void P2PNetwork::ForgetSelf(const std::string& address) {
  {
    WriterMutexLock lock(&mux);
    if (!selfAddresses.insert(address).second) return;
    Nodes.erase(address);
  }
  Logf("Eş listesinden çıkarıldı: {} bu düğümün kendisi", Quote(address));
}

bool P2PNetwork::AddNode(const std::string& address) {
  if (!ValidPeerAddress(address)) return false;
  if (address == myAddress) return true;
  // The lines are logged after the registry is let go: readers (the status
  // route answers on an io thread) never wait on a log write.
  std::optional<std::string> removed;
  {
    WriterMutexLock lock(&mux);
    if (selfAddresses.count(address) != 0) return true;
    const auto now = Now();
    if (auto it = Nodes.find(address); it != Nodes.end()) {
      it->second.LastSeen = now;
      return true;
    }
    if (static_cast<int64_t>(Nodes.size()) >= maxPeers) {
      // The candidate is the entry seen longest ago, strictly earlier than now;
      // among equal times the first visited stays the candidate.
      auto bound = now;
      auto candidate = Nodes.end();
      for (auto it = Nodes.begin(); it != Nodes.end(); ++it) {
        if (it->second.LastSeen < bound) {
          bound = it->second.LastSeen;
          candidate = it;
        }
      }
      if (candidate != Nodes.end()) {
        removed = candidate->first;
        Nodes.erase(candidate);
      }
    }
    Nodes.emplace(address, P2PNode{address, now, 0});
  }
  if (removed) Logf("Removed oldest node {} to make room for new node", Quote(*removed));
  Logf("Added new node: {}", Quote(address));
  return true;
}

std::vector<std::string> P2PNetwork::GetActiveNodes() {
  ReaderMutexLock lock(&mux);
  const auto now = Now();
  std::vector<std::string> active;
  for (const auto& [address, node] : Nodes) {
    if (now - node.LastSeen < ACTIVE_PEER_WINDOW) active.push_back(address);
  }
  return active;
}

std::vector<std::string> P2PNetwork::GetKnownPeers() {
  ReaderMutexLock lock(&mux);
  std::vector<std::string> known;
  known.reserve(Nodes.size());
  for (const auto& entry : Nodes) known.push_back(entry.first);
  return known;
}

size_t P2PNetwork::NodeCount() {
  ReaderMutexLock lock(&mux);
  return Nodes.size();
}

void P2PNetwork::CleanupInactiveNodes(PeerClock::duration maxAge) {
  std::vector<std::string> removed;
  {
    WriterMutexLock lock(&mux);
    const auto now = Now();
    for (auto it = Nodes.begin(); it != Nodes.end();) {
      if (now - it->second.LastSeen > maxAge) {
        removed.push_back(it->first);
        it = Nodes.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& address : removed) Logf("Removed inactive node: {}", Quote(address));
}

bool P2PNetwork::Stopping() {
  MutexLock lock(&stopMu);
  return stopRequested;
}

bool P2PNetwork::Probe(const std::string& host, uint16_t p) {
  if (Stopping()) return false;
  return env.net.probe(host, p);
}

HostLookup P2PNetwork::Lookup(const std::string& name) {
  if (Stopping()) {
    HostLookup stopped;
    stopped.status = Status::Error(fmt::format("lookup {}: discovery stopped", name));
    return stopped;
  }
  return env.net.lookupHost(name);
}

HttpReply P2PNetwork::Request(const std::string& method, const std::string& url, const std::string& body) {
  HttpReply reply;
  if (Stopping()) {
    reply.status = Status::Error("discovery stopped");
    return reply;
  }
  if (!httpRequester) {
    reply.status = Status::Error("no HTTP client");
    return reply;
  }
  return httpRequester(method, url, body);
}

std::vector<std::string> P2PNetwork::ResolveDNSSeeds() {
  std::vector<std::string> found;
  for (const auto& seed : DNSSeeds()) {
    Logf("DNS seed sorgulanıyor: {}", seed);
    const HostLookup lookup = Lookup(seed);
    if (!lookup.status.ok()) {
      Logf("DNS seed sorgulama hatası ({}): {}", seed, lookup.status.message());
      continue;
    }
    for (const auto& ip : lookup.addresses) {
      const auto v4 = IPv4Text(ip);
      if (!v4) continue;  // IPv6 addresses are passed over silently
      std::string address = fmt::format("{}:{}", *v4, DNSSeedPort);
      Logf("DNS seed'den düğüm bulundu: {}", address);
      found.push_back(std::move(address));
    }
  }
  if (!found.empty()) {
    Logf("DNS seedlerden toplam {} düğüm bulundu", found.size());
  } else {
    Logf("DNS seedlerden düğüm bulunamadı");
  }
  return found;
}

int64_t P2PNetwork::ConnectToDNSSeeds() {
  if (!useDNS) return 0;
  int64_t connected = 0;
  for (const auto& address : ResolveDNSSeeds()) {
    const size_t colon = address.find(':');
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) continue;
    const auto p = ParseDecimalPort(std::string_view(address).substr(colon + 1));
    if (!p) continue;
    if (Probe(address.substr(0, colon), *p)) {
      AddNode(address);
      Logf("DNS seed'den bulunan düğüme bağlanıldı: {}", address);
      ++connected;
    } else {
      Logf("DNS seed'den bulunan düğüm aktif değil: {}", address);
    }
  }
  Logf("DNS seed'lerden toplam {} düğüme bağlanıldı", connected);
  return connected;
}

Status P2PNetwork::ConnectToBootstrap() {
  if (bootstrapURL.empty()) return Status::Error("no bootstrap URL provided");
  const HttpReply reply = Request("GET", bootstrapURL + "/nodes", "");
  if (!reply.status.ok()) return reply.status;
  // The status code is not examined: only a readable list counts.
  std::vector<std::string> entries;
  Status decoded = DecodeAddressList(reply.body, &entries);
  if (!decoded.ok()) return decoded;
  for (const auto& entry : entries) {
    const size_t first = entry.find(':');
    if (first == std::string::npos) continue;
    const size_t second = entry.find(':', first + 1);
    const std::string host = entry.substr(0, first);
    const std::string_view portText =
        std::string_view(entry).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (Probe(host, parsePort(portText))) AddNode(entry);
  }
  (void)RegisterWithBootstrap();  // a failed registration does not fail the source
  return Status::Ok();
}

Status P2PNetwork::RegisterWithBootstrap() {
  if (bootstrapURL.empty()) return Status::Error("no bootstrap URL provided");
  JsonWriter w;
  w.BeginObject().Key("address").String(myAddress).EndObject();
  const HttpReply reply = Request("POST", bootstrapURL + "/register", w.str());
  if (!reply.status.ok()) return reply.status;
  return Status::Ok();  // the answer and its status code are not examined
}

void P2PNetwork::GetPeersFromNodes() {
  // A snapshot, so that no request runs under the lock.
  for (const auto& peer : GetKnownPeers()) {
    const HttpReply reply = Request("GET", fmt::format("http://{}/peers", peer), "");
    if (!reply.status.ok()) continue;
    std::vector<std::string> addresses;
    if (!DecodeAddressList(reply.body, &addresses).ok()) continue;
    // A sound node lists at most its MaxPeers active peers; a longer list
    // would only churn the registry and the log.
    if (static_cast<int64_t>(addresses.size()) > maxPeers) addresses.resize(static_cast<size_t>(std::max<int64_t>(maxPeers, 0)));
    for (const auto& address : addresses) AddNode(address);
  }
}

void P2PNetwork::DiscoverNodes(uint8_t startIp, uint8_t endIp, uint16_t startPort, uint16_t endPort) {
  Logf("Düğüm keşif işlemi başlatılıyor...");
  Logf("Yerel ağ taraması yapılıyor...");
  const std::string host = myAddress.substr(0, myAddress.find(':'));
  const auto neighbors = FindNeighbors(host, port, startIp, endIp, startPort, endPort,
                                       [this](const std::string& h, uint16_t p) { return Probe(h, p); });
  for (const auto& address : neighbors) AddNode(address);

  if (useDNS) {
    Logf("DNS seed'lerden düğüm keşfi yapılıyor...");
    ConnectToDNSSeeds();
  }
  if (!bootstrapURL.empty()) {
    Logf("Bootstrap sunucusundan düğüm keşfi yapılıyor: {}", bootstrapURL);
    (void)ConnectToBootstrap();  // its error is dropped: the pass goes on
  }
  GetPeersFromNodes();
  Logf("Düğüm keşif işlemi tamamlandı. Bilinen düğüm sayısı: {}", NodeCount());
}

void P2PNetwork::RunNodeDiscovery(PeerClock::duration interval, uint8_t startIp, uint8_t endIp, uint16_t startPort,
                                  uint16_t endPort) {
  // The timer runs on the real monotonic clock and counts from this moment.
  const auto started = PeerClock::now();
  DiscoverNodes(startIp, endIp, startPort, endPort);
  if (interval <= PeerClock::duration::zero()) return;
  MutexLock lock(&stopMu);
  if (stopRequested || discoveryTask.joinable()) return;
  try {
    discoveryTask = std::thread(&P2PNetwork::discoveryLoop, this, interval, startIp, endIp, startPort, endPort, started);
  } catch (const std::system_error& e) {
    Logf("HATA: periyodik düğüm keşfi başlatılamadı: {}", e.what());
  }
}

void P2PNetwork::discoveryLoop(PeerClock::duration interval, uint8_t startIp, uint8_t endIp, uint16_t startPort,
                               uint16_t endPort, PeerClock::time_point started) {
  // Ticks fall at started + k * interval. A tick that falls during a pass is
  // kept, so the next pass starts as soon as this one ends; further ticks
  // missed meanwhile are lost. Ends only when StopDiscovery is called.
  auto lastTick = started;
  while (true) {
    const auto next = lastTick + interval;
    {
      MutexLock lock(&stopMu);
      while (!stopRequested && stopCv.WaitUntil(next)) {
      }
      if (stopRequested) return;
    }
    DiscoverNodes(startIp, endIp, startPort, endPort);
    CleanupInactiveNodes(INACTIVE_PEER_AGE);
    lastTick = next;
    const auto now = PeerClock::now();
    if (now >= next + interval) {
      // The latest tick at or before now is the pending one.
      lastTick = next + ((now - next) / interval - 1) * interval;
    }
  }
}

void P2PNetwork::StopDiscovery() {
  std::thread task;
  {
    MutexLock lock(&stopMu);
    stopRequested = true;
    task = std::move(discoveryTask);  // only one caller gets the task to join
  }
  stopCv.SignalAll();
  if (task.joinable()) {
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();  // called from the task itself: it ends on its own
    } else {
      task.join();
    }
  }
}

}  // namespace varnak
