// The peer registry and its discovery: eviction, active and cleanup ages on an
// injected monotonic clock, the DNS seed, bootstrap and peer-exchange sources
// against fakes, the order and lines of a pass, the periodic task, and one
// scan against a real listener on 127.0.0.1. No test reaches anything but
// loopback: probes, look-ups and HTTP go through fakes unless stated.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "net/dns_seeds.h"
#include "net/p2p.h"

namespace varnak {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwnHost = "192.0.2.10";  // documentation range: never routed
// What MyAddress gives for the default Env, whose one interface is kOwnHost, at the port 5001 that
// Make passes.
constexpr const char* kOwn = "192.0.2.10:5001";
constexpr const char* kBootstrap = "http://bootstrap.test:8000";

// The defaulted equality lets a test compare a whole request history, order and bodies included,
// in one expectation.
struct Call {
  std::string method, url, body;
  bool operator==(const Call&) const = default;
};

// Everything the registry can reach, faked: probes, name look-ups, HTTP and
// the clock. Records what was asked, in order.
class FakeWorld {
 public:
  // The key is the exact "host:port" text a probe builds from its two arguments; a probe of an
  // address not entered here fails.
  void Listen(const std::string& address) {
    MutexLock lock(&mu_);
    listening_.insert(address);
  }
  // A name without an answer fails its look-up with "no such host", so a failing seed needs no
  // set-up.
  void Resolve(const std::string& name, HostLookup answer) {
    MutexLock lock(&mu_);
    dns_[name] = std::move(answer);
  }
  // Keyed by URL alone, whatever the method. A URL without an answer gets a "connection refused"
  // transport error.
  void Answer(const std::string& url, HttpReply reply) {
    MutexLock lock(&mu_);
    http_[url] = std::move(reply);
  }
  // Needs no lock: the offset is atomic, so a test can move time while a discovery thread reads
  // the clock.
  void Advance(PeerClock::duration d) { offset_ += d.count(); }
  // Runs inside every probe and request, with no lock of the registry held.
  void DuringNetwork(std::function<void()> f) {
    MutexLock lock(&mu_);
    // An empty function switches the hook off again; RunHook checks for it.
    duringNetwork_ = std::move(f);
  }

  // Returns a copy taken under the lock, so the result stays fixed while other threads go on
  // recording.
  std::vector<std::string> Probes() const {
    MutexLock lock(&mu_);
    return probes_;
  }
  std::vector<std::string> Lookups() const {
    MutexLock lock(&mu_);
    return lookups_;
  }
  std::vector<Call> Requests() const {
    MutexLock lock(&mu_);
    return requests_;
  }

  // The look-up, probe and clock hooks capture this object by pointer, so it has to outlive every
  // registry built from the result. The interface list is captured by value.
  P2PEnvironment Env(std::vector<std::string> interfaces = {kOwnHost}) {
    P2PEnvironment env;
    env.net.interfaceAddresses = [interfaces] { return std::optional<std::vector<std::string>>(interfaces); };
    env.net.hostName = [] { return std::optional<std::string>(); };
    env.net.lookupHost = [this](const std::string& name) {
      MutexLock lock(&mu_);
      // Recorded before the answer is chosen, so failed look-ups count as well.
      lookups_.push_back(name);
      auto it = dns_.find(name);
      if (it != dns_.end()) return it->second;
      return HostLookup{Status::Error("lookup " + name + ": no such host"), {}};
    };
    env.net.probe = [this](const std::string& host, uint16_t port) {
      // Runs before mu_ is taken: the hook may wait seconds for another thread, and holding the
      // lock meanwhile would block everyone else who uses this fake.
      RunHook();
      MutexLock lock(&mu_);
      const std::string address = host + ":" + std::to_string(port);
      probes_.push_back(address);
      return listening_.count(address) > 0;
    };
    // Time stands still unless Advance is called, so the ages in these tests are exact and don't
    // depend on how fast the test runs.
    env.now = [this] { return base_ + PeerClock::duration(offset_.load()); };
    return env;
  }

  // Shares the hook and the records with the probes, and holds the same pointer to this object.
  HttpRequester Requester() {
    return [this](const std::string& method, const std::string& url, const std::string& body) {
      RunHook();
      MutexLock lock(&mu_);
      requests_.push_back({method, url, body});
      auto it = http_.find(url);
      if (it != http_.end()) return it->second;
      HttpReply refused;
      refused.status = Status::Error("connection refused");
      return refused;
    };
  }

 private:
  // Copies the function under the lock and calls the copy without it, so the hook can be replaced
  // while an earlier one is still running.
  void RunHook() {
    std::function<void()> f;
    {
      MutexLock lock(&mu_);
      f = duringNetwork_;
    }
    if (f) f();
  }

  mutable Mutex mu_;
  std::set<std::string> listening_ GUARDED_BY(mu_);
  std::map<std::string, HostLookup> dns_ GUARDED_BY(mu_);
  std::map<std::string, HttpReply> http_ GUARDED_BY(mu_);
  std::vector<std::string> probes_ GUARDED_BY(mu_);
  std::vector<std::string> lookups_ GUARDED_BY(mu_);
  std::vector<Call> requests_ GUARDED_BY(mu_);
  std::function<void()> duringNetwork_ GUARDED_BY(mu_);
  // Starts well past the clock's epoch, so going back an hour or more from "now" still gives a
  // positive time.
  const PeerClock::time_point base_ = PeerClock::time_point(1000h);
  std::atomic<PeerClock::rep> offset_{0};
};

// An HTTP answer that arrived: the transport status is ok whatever the code, so a 404 or 503 is
// still a Reply.
HttpReply Reply(int code, std::string body) { return HttpReply{Status::Ok(), code, std::move(body)}; }
// A request that got no answer: a transport error with code 0 and an empty body.
HttpReply Failure(std::string message) { return HttpReply{Status::Error(std::move(message)), 0, ""}; }

// For comparisons where the order of the registry's entries is not part of the expectation.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Position of the first line equal to `line`, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

class P2PTest : public ::testing::Test {
 protected:
  // The seed list is shared by the whole process, so each test saves it here and TearDown puts it
  // back.
  void SetUp() override { seedsBefore = DNSSeeds(); }
  void TearDown() override {
    // Discovery is stopped before the seeds are restored, since a pass still running could read
    // them. net is null in tests that build their own registries instead of calling Make.
    if (net) net->StopDiscovery();
    SetDNSSeeds(seedsBefore);
  }

  // The fake requester is installed before the registry is handed out, so no test step can reach
  // real HTTP through it. The port is fixed at 5001, which makes the own address kOwn.
  P2PNetwork& Make(std::string bootstrap = "", int64_t maxPeers = 20) {
    net = P2PNetwork::NewP2PNetwork(5001, maxPeers, bootstrap, world.Env());
    net->SetHttpRequester(world.Requester());
    return *net;
  }

  // Fills the registry with peer0..peer{n-1}, one second apart (peer0 oldest).
  void Fill(int n) {
    // Needs Make first. The clock also moves after the last entry, so all of them are strictly
    // older than "now", as eviction requires: after Fill(20) peer0 is 20 seconds old and peer19
    // one second.
    for (int i = 0; i < n; ++i) {
      net->AddNode("peer" + std::to_string(i) + ":5001");
      world.Advance(1s);
    }
  }

  std::vector<std::string> seedsBefore;
  FakeWorld world;  // outlives the registry, whose hooks point into it
  std::shared_ptr<P2PNetwork> net;
};

// ---- creation and the own address ----

TEST_F(P2PTest, OwnAddressIsHostAndPortAndNeverEntered) {
  Make();
  EXPECT_EQ(net->MyAddress(), kOwn);
  EXPECT_FALSE(net->UseDNS());
  ScopedLogCapture log;
  net->AddNode(kOwn);
  EXPECT_EQ(net->NodeCount(), 0u);
  // The own address is dropped without a log line.
  EXPECT_TRUE(log.Lines().empty());
  // Compared byte for byte: another spelling of the same host is a peer.
  net->AddNode("192.0.2.10:05001");
  EXPECT_EQ(net->GetKnownPeers(), std::vector<std::string>{"192.0.2.10:05001"});
}

TEST_F(P2PTest, SetUseDNSLogsTheFlag) {
  Make();
  ScopedLogCapture log;
  net->SetUseDNS(true);
  net->SetUseDNS(false);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"DNS seed kullanımı: true", "DNS seed kullanımı: false"}));
  EXPECT_FALSE(net->UseDNS());
}

// ---- AddNode and eviction ----

TEST_F(P2PTest, TwentyFirstAddressEvictsTheLongestUnseen) {
  Make();
  Fill(20);
  ScopedLogCapture log;
  net->AddNode("newcomer:5001");
  // Room is made first and the newcomer entered second, so the count ends at the bound of 20
  // again.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Removed oldest node \"peer0:5001\" to make room for new node",
                                                    "Added new node: \"newcomer:5001\""}));
  const auto known = net->GetKnownPeers();
  EXPECT_EQ(known.size(), 20u);
  EXPECT_EQ(std::count(known.begin(), known.end(), "peer0:5001"), 0);
  EXPECT_EQ(std::count(known.begin(), known.end(), "newcomer:5001"), 1);
}

TEST_F(P2PTest, RefreshWhenFullEvictsNothingAndMovesTheEntryToTheBack) {
  Make();
  Fill(20);
  {
    ScopedLogCapture log;
    net->AddNode("peer0:5001");  // refresh: now the newest
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(net->NodeCount(), 20u);
  }
  // peer0 was refreshed at second 20 and "now" becomes 21. peer1, last seen at second 1, is thus
  // the oldest entry and the one to go.
  world.Advance(1s);
  ScopedLogCapture log;
  net->AddNode("newcomer:5001");
  EXPECT_EQ(log.Lines().front(), "Removed oldest node \"peer1:5001\" to make room for new node");
  const auto known = net->GetKnownPeers();
  EXPECT_EQ(std::count(known.begin(), known.end(), "peer0:5001"), 1);
}

TEST_F(P2PTest, EntriesSeenThisVeryInstantAreNotEvicted) {
  // Only an entry seen strictly before now can be evicted: with a clock that
  // has not moved, the registry grows past its bound instead.
  Make("", 2);
  net->AddNode("a:1");
  net->AddNode("b:1");
  ScopedLogCapture log;
  net->AddNode("c:1");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Added new node: \"c:1\""});
  // Three entries against a bound of 2: the bound yields when no entry is old enough to leave.
  EXPECT_EQ(net->NodeCount(), 3u);
}

TEST_F(P2PTest, OnlySaneHostPortTextsAreStoredAndThenUnchanged) {
  Make();
  // The edges of what passes: a port with a leading zero, a bracketed IPv6 address, the highest
  // port, and an underscore in the name.
  const std::vector<std::string> kept = {"192.0.2.10:05001", "[::1]:5001", "node-1.example.org:65535", "h_1:1"};
  // Covers missing parts, ports outside 1 to 65535, stray colons and brackets, an empty label,
  // control and non-ASCII bytes, and lengths over the limit. The NUL case passes its length of 13,
  // as the literal would otherwise end at the NUL. The literal before "evil" is split because its
  // 'e' would be read as one more hex digit of the escape.
  const std::vector<std::string> refused = {" padded:1 ",
                                            "no-port",
                                            "",
                                            "host:0",
                                            "host:65536",
                                            "host:",
                                            ":5001",
                                            "a:b:5001",
                                            "[::1:5001",
                                            "[nonsense]:5001",
                                            "a..b:5001",
                                            "x\n2030/01/01 00:00:00 forged:5001",
                                            std::string("nul\0byte:5001", 13),
                                            "\xe2\x80\xae" "evil:5001",
                                            std::string(64, 'a') + ".example:5001",
                                            std::string(254, 'a') + ":5001",
                                            std::string(1000000, 'a') + ":5001"};
  ScopedLogCapture log;
  for (const auto& a : kept) EXPECT_TRUE(net->AddNode(a)) << a;
  // The failure text is cut to 40 bytes, which keeps the million-byte case out of the output.
  for (const auto& a : refused) EXPECT_FALSE(net->AddNode(a)) << a.substr(0, 40);
  EXPECT_EQ(Sorted(net->GetKnownPeers()), Sorted(kept));
  EXPECT_EQ(log.Lines().size(), kept.size());  // a refused text is not logged either
  // AddNode judges the text alone and does not test whether the address answers.
  EXPECT_TRUE(world.Probes().empty());
  // The longest host name: 253 bytes in labels of at most 63.
  const std::string label(63, 'a');
  // Three labels of 63 with their dots make 192 bytes, and 61 more make 253. The extra "b" below
  // gives a last label of 62, still allowed, so it is the total of 254 that refuses it.
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
  EXPECT_TRUE(ValidPeerAddress(longest + ":5001"));
  EXPECT_FALSE(ValidPeerAddress(longest + "b:5001"));
}

// ---- ages ----

TEST_F(P2PTest, ActiveWindowAndCleanupBoundaries) {
  struct Case {
    PeerClock::duration age;
    bool active;
    bool survivesCleanup;
  };
  // The limits are tested one nanosecond apart: an entry is active while its age is below 30
  // minutes, and cleanup removes it once its age is above one hour.
  const Case cases[] = {
      {0s, true, true},
      {29min, true, true},
      {30min - 1ns, true, true},
      {30min, false, true},  // exactly 30 minutes: no longer active
      {31min, false, true},
      {1h, false, true},  // exactly one hour: survives cleanup
      {1h + 1ns, false, false},
  };
  Make();
  EXPECT_TRUE(net->GetActiveNodes().empty());
  // One entry per case, each aged to its case's age at the common "now".
  PeerClock::duration oldest = 0s;
  // The largest age, 1h + 1ns, is the time from the first entry to the common "now".
  for (const auto& c : cases) oldest = std::max(oldest, c.age);
  std::map<std::string, const Case*> byAddress;
  std::vector<std::pair<PeerClock::duration, std::string>> order;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // An entry of age a has to be added at oldest - a: the 1h + 1ns case at time 0, the 0s case at
    // the very end.
    order.push_back({oldest - cases[i].age, "age" + std::to_string(i) + ":5001"});
    byAddress[order.back().second] = &cases[i];
  }
  // The clock can't go back between additions, so the entries are added in order of time, not in
  // the order of the table.
  std::sort(order.begin(), order.end());
  PeerClock::duration elapsed = 0s;
  for (const auto& [at, address] : order) {
    world.Advance(at - elapsed);
    elapsed = at;
    net->AddNode(address);
  }
  // Brings the clock to the common "now" whatever case came last; with a 0s case in the table the
  // step is zero.
  world.Advance(oldest - elapsed);

  const auto active = net->GetActiveNodes();
  for (const auto& [address, c] : byAddress) {
    const bool isActive = std::count(active.begin(), active.end(), address) > 0;
    EXPECT_EQ(isActive, c->active) << address;
  }
  EXPECT_EQ(net->GetKnownPeers().size(), std::size(cases));  // inactive ones are still known

  ScopedLogCapture log;
  net->CleanupInactiveNodes(INACTIVE_PEER_AGE);
  const auto known = net->GetKnownPeers();
  for (const auto& [address, c] : byAddress) {
    const bool kept = std::count(known.begin(), known.end(), address) > 0;
    EXPECT_EQ(kept, c->survivesCleanup) << address;
    // A removed entry is logged exactly once and a kept one not at all.
    EXPECT_EQ(log.Count("Removed inactive node: " + Quote(address)), c->survivesCleanup ? 0u : 1u) << address;
  }
}

TEST_F(P2PTest, ARefreshRestartsTheActiveWindow) {
  Make();
  net->AddNode("peer:5001");
  world.Advance(50min);
  EXPECT_TRUE(net->GetActiveNodes().empty());
  net->AddNode("peer:5001");
  // 79 minutes after the first AddNode but 29 after the second: the age counts from the latest
  // sighting.
  world.Advance(29min);
  EXPECT_EQ(net->GetActiveNodes(), std::vector<std::string>{"peer:5001"});
}

TEST_F(P2PTest, ConcurrentAddsAndReadsKeepEveryAddress) {
  // The bound of 1000 is well above the 200 addresses added, so none can be lost to eviction and a
  // short count means a lost update.
  Make("", 1000);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread uses names of its own, so no two additions merge into one entry.
        net->AddNode("t" + std::to_string(t) + "-" + std::to_string(i) + ":1");
        (void)net->GetActiveNodes();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(net->NodeCount(), static_cast<size_t>(kThreads * kEach));
}

// ---- DNS seeds ----

TEST_F(P2PTest, DNSSourceOffDoesNoLookup) {
  Make();
  SetDNSSeeds({"seed.test"});
  ScopedLogCapture log;
  // Make leaves the DNS source off, so the seed set above is passed over, both in the direct call
  // and in the full pass below.
  EXPECT_EQ(net->ConnectToDNSSeeds(), 0);
  net->DiscoverNodes(0, 1, 5001, 5003);
  EXPECT_TRUE(world.Lookups().empty());
  // A source that is off leaves no trace in the log, not even a line saying that it was skipped.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("DNS"), std::string::npos) << line;
}

TEST_F(P2PTest, SeedsGiveTheirIPv4AddressesAtTheSeedPort) {
  Make();
  net->SetUseDNS(true);
  SetDNSSeeds({"a.test", "b.test", "c.test"});
  // The plain IPv6 address is dropped, while the IPv4-mapped one counts as 198.51.100.2.
  world.Resolve("a.test", HostLookup{Status::Ok(), {"198.51.100.1", "2001:db8::1", "::ffff:198.51.100.2"}});
  world.Resolve("c.test", HostLookup{Status::Ok(), {"198.51.100.1"}});
  world.Listen("198.51.100.1:5001");
  ScopedLogCapture log;
  EXPECT_EQ(net->ConnectToDNSSeeds(), 2);  // the shared address answers for both seeds
  EXPECT_EQ(world.Lookups(), (std::vector<std::string>{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(world.Probes(),
            (std::vector<std::string>{"198.51.100.1:5001", "198.51.100.2:5001", "198.51.100.1:5001"}));
  // All seeds are resolved before the first probe, and the failure of b.test does not keep c.test
  // from being asked. The second connection to the shared address has no "Added new node" line,
  // since it is a refresh.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "DNS seed sorgulanıyor: a.test",
                             "DNS seed'den düğüm bulundu: 198.51.100.1:5001",
                             "DNS seed'den düğüm bulundu: 198.51.100.2:5001",
                             "DNS seed sorgulanıyor: b.test",
                             "DNS seed sorgulama hatası (b.test): lookup b.test: no such host",
                             "DNS seed sorgulanıyor: c.test",
                             "DNS seed'den düğüm bulundu: 198.51.100.1:5001",
                             "DNS seedlerden toplam 3 düğüm bulundu",
                             "Added new node: \"198.51.100.1:5001\"",
                             "DNS seed'den bulunan düğüme bağlanıldı: 198.51.100.1:5001",
                             "DNS seed'den bulunan düğüm aktif değil: 198.51.100.2:5001",
                             "DNS seed'den bulunan düğüme bağlanıldı: 198.51.100.1:5001",
                             "DNS seed'lerden toplam 2 düğüme bağlanıldı",
                         }));
  EXPECT_EQ(net->GetKnownPeers(), std::vector<std::string>{"198.51.100.1:5001"});
}

TEST_F(P2PTest, IPv6OnlySeedYieldsNothing) {
  Make();
  net->SetUseDNS(true);
  SetDNSSeeds({"v6.test"});
  world.Resolve("v6.test", HostLookup{Status::Ok(), {"2001:db8::7", "::1"}});
  ScopedLogCapture log;
  EXPECT_TRUE(net->ResolveDNSSeeds().empty());
  // A look-up that succeeds but yields no usable address ends in the "none found" line, not in an
  // error.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"DNS seed sorgulanıyor: v6.test", "DNS seedlerden düğüm bulunamadı"}));
  EXPECT_TRUE(world.Probes().empty());
}

// ---- bootstrap service ----

TEST_F(P2PTest, BootstrapEntriesAreProbedAddedAndTheNodeRegisters) {
  Make(kBootstrap);
  // The bytes after the closing bracket do not spoil the list.
  world.Answer(std::string(kBootstrap) + "/nodes",
               Reply(200, R"(["198.51.100.5:5001","198.51.100.6","198.51.100.7:x","198.51.100.8:5002:tail",)"
                          R"("198.51.100.9:5003",null,"192.0.2.10:5001"] trailing bytes)"));
  world.Listen("198.51.100.5:5001");
  // Port 0 answers here on purpose: the entry passes its probe, so its absence from the registry
  // is due to its text. The same goes for the entry with the tail, and for the own address.
  world.Listen("198.51.100.7:0");
  world.Listen("198.51.100.8:5002");
  world.Listen("192.0.2.10:5001");
  EXPECT_TRUE(net->ConnectToBootstrap().ok());
  // No colon, and the null entry: passed over. "x" reads as port 0. The port
  // ends at the second colon. An entry that answered is added only when its
  // whole text is a sound host:port.
  EXPECT_EQ(world.Probes(), (std::vector<std::string>{"198.51.100.5:5001", "198.51.100.7:0", "198.51.100.8:5002",
                                                      "198.51.100.9:5003", "192.0.2.10:5001"}));
  EXPECT_EQ(Sorted(net->GetKnownPeers()), (std::vector<std::string>{"198.51.100.5:5001"}));
  // Registration comes after the list has been fetched and sends the own address as a JSON object.
  EXPECT_EQ(world.Requests(),
            (std::vector<Call>{{"GET", std::string(kBootstrap) + "/nodes", ""},
                               {"POST", std::string(kBootstrap) + "/register", R"({"address":"192.0.2.10:5001"})"}}));
}

TEST_F(P2PTest, BootstrapAnswersThatAreNoListAddNothingAndSkipRegistration) {
  struct Case {
    const char* name;
    HttpReply reply;
  };
  // One entry of a wrong type voids the whole list, the sound address before it included. An empty
  // body is a failure too, unlike the text "null", which reads as an empty list.
  const Case cases[] = {
      {"html", Reply(200, "<html><body>nodes</body></html>")},
      {"object", Reply(200, R"({"nodes":["198.51.100.5:5001"]})")},
      {"number entry", Reply(200, R"(["198.51.100.5:5001",7])")},
      {"empty body", Reply(200, "")},
      {"transport failure", Failure("dial tcp: connection refused")},
  };
  for (const auto& c : cases) {
    // A fresh world per case keeps the request count from adding up. It is declared before the
    // registry and so outlives it.
    FakeWorld local;
    local.Answer(std::string(kBootstrap) + "/nodes", c.reply);
    // The listed address would answer, so any use of a rejected list would show up as a probe or
    // an entry.
    local.Listen("198.51.100.5:5001");
    auto p2p = P2PNetwork::NewP2PNetwork(5001, 20, kBootstrap, local.Env());
    p2p->SetHttpRequester(local.Requester());
    const Status st = p2p->ConnectToBootstrap();
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(p2p->NodeCount(), 0u) << c.name;
    EXPECT_TRUE(local.Probes().empty()) << c.name;
    ASSERT_EQ(local.Requests().size(), 1u) << c.name;  // the list request only: no registration
    EXPECT_EQ(local.Requests()[0].method, "GET") << c.name;
  }
}

TEST_F(P2PTest, BootstrapListIsUsedWhateverTheStatusCode) {
  struct Case {
    HttpReply nodes;
    HttpReply registration;
    size_t added;
  };
  const Case cases[] = {
      {Reply(503, R"(["198.51.100.5:5001"])"), Reply(200, ""), 1},
      {Reply(200, R"(["198.51.100.5:5001"])"), Failure("timeout"), 1},  // a failed registration is not an error
      {Reply(200, "null"), Reply(500, ""), 0},                          // null reads as an empty list
  };
  for (const auto& c : cases) {
    FakeWorld local;
    local.Answer(std::string(kBootstrap) + "/nodes", c.nodes);
    local.Answer(std::string(kBootstrap) + "/register", c.registration);
    local.Listen("198.51.100.5:5001");
    auto p2p = P2PNetwork::NewP2PNetwork(5001, 20, kBootstrap, local.Env());
    p2p->SetHttpRequester(local.Requester());
    EXPECT_TRUE(p2p->ConnectToBootstrap().ok()) << c.nodes.body;
    EXPECT_EQ(p2p->NodeCount(), c.added) << c.nodes.body;
    // The registration is sent in each case, even after an empty list and although its own outcome
    // doesn't change the result.
    ASSERT_EQ(local.Requests().size(), 2u) << c.nodes.body;
    EXPECT_EQ(local.Requests()[1].method, "POST") << c.nodes.body;
  }
}

TEST_F(P2PTest, EmptyBootstrapURLMakesNoRequest) {
  Make("");
  EXPECT_EQ(net->ConnectToBootstrap().message(), "no bootstrap URL provided");
  EXPECT_EQ(net->RegisterWithBootstrap().message(), "no bootstrap URL provided");
  ScopedLogCapture log;
  // In a full pass the missing URL is no error: the source is skipped without a request or a log
  // line.
  net->DiscoverNodes(0, 1, 5001, 5003);
  EXPECT_TRUE(world.Requests().empty());
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("Bootstrap"), std::string::npos) << line;
}

// ---- peer exchange ----

TEST_F(P2PTest, PeerExchangeAddsUnprobedAddressesFromEveryKnownPeer) {
  Make();
  net->AddNode("198.51.100.20:5001");
  net->AddNode("198.51.100.21:5001");
  world.Advance(40min);  // both inactive now, but still asked
  net->AddNode("198.51.100.22:5001");
  world.Answer("http://198.51.100.20:5001/peers", Reply(200, R"(["198.51.100.30:5001","192.0.2.10:5001"])"));
  world.Answer("http://198.51.100.21:5001/peers", Reply(200, "<html>not a list</html>"));
  // The list in a 404 answer counts like any other; just the body is looked at.
  world.Answer("http://198.51.100.22:5001/peers", Reply(404, R"(["198.51.100.31:5001"])"));
  net->GetPeersFromNodes();
  // Addresses learnt from peers are entered without a probe, unlike those from the seeds or the
  // bootstrap service.
  EXPECT_TRUE(world.Probes().empty());
  std::vector<std::string> asked;
  for (const auto& r : world.Requests()) asked.push_back(r.method + " " + r.url);
  EXPECT_EQ(Sorted(asked), (std::vector<std::string>{"GET http://198.51.100.20:5001/peers",
                                                     "GET http://198.51.100.21:5001/peers",
                                                     "GET http://198.51.100.22:5001/peers"}));
  // The own address in a peer's list is ignored; an undecodable list is passed over.
  EXPECT_EQ(Sorted(net->GetKnownPeers()),
            (std::vector<std::string>{"198.51.100.20:5001", "198.51.100.21:5001", "198.51.100.22:5001",
                                      "198.51.100.30:5001", "198.51.100.31:5001"}));

  // The learnt addresses are asked in turn on the next exchange.
  net->GetPeersFromNodes();
  size_t askedNew = 0;
  // The requests of both exchanges are still on record, so a count of exactly one shows that the
  // address was not asked in the exchange that taught it.
  for (const auto& r : world.Requests()) askedNew += r.url == "http://198.51.100.30:5001/peers";
  EXPECT_EQ(askedNew, 1u);
}

TEST_F(P2PTest, NoRegistryLockIsHeldDuringNetworkSteps) {
  Make(kBootstrap);
  net->SetUseDNS(true);
  SetDNSSeeds({"seed.test"});
  world.Resolve("seed.test", HostLookup{Status::Ok(), {"198.51.100.1"}});
  world.Listen("198.51.100.1:5001");
  world.Answer(std::string(kBootstrap) + "/nodes", Reply(200, R"(["198.51.100.5:5001"])"));
  world.Listen("198.51.100.5:5001");
  // Gives the exchange step a known peer to ask from the start.
  net->AddNode("198.51.100.20:5001");
  // Every probe and request takes the lock exclusively from another thread; if
  // the registry held it (shared or exclusive), that would not finish.
  std::atomic<int> blocked{0}, steps{0};
  // Once one step has timed out, later ones return at once, so a held lock costs the test about 10
  // seconds and not 10 per step.
  world.DuringNetwork([&] {
    ++steps;
    if (blocked > 0) return;
    // The thread may outlive this call when the lock is held, so it shares ownership of the
    // promise and holds its own pointer to the registry.
    auto added = std::make_shared<std::promise<void>>();
    auto done = added->get_future();
    // Detached: a waiter stuck on a held lock must not block this step too.
    std::thread([p2p = net, added] {
      p2p->AddNode("198.51.100.99:1");
      added->set_value();
    }).detach();
    // AddNode needs the registry's lock for writing; if the network step were running under that
    // lock, the promise would stay unset for the whole wait.
    if (done.wait_for(10s) != std::future_status::ready) ++blocked;
  });
  net->DiscoverNodes(0, 1, 5001, 5003);
  world.DuringNetwork(nullptr);
  // The scan alone makes five probes, as the own address is skipped, so a sixth step needs one of
  // the later sources to have run.
  EXPECT_GT(steps.load(), 5);  // scan, seed, bootstrap, registration and exchange all ran
  EXPECT_EQ(blocked.load(), 0);
}

// ---- one pass and the periodic task ----

TEST_F(P2PTest, QuietPassLogsOnlyItsFrame) {
  Make();
  ScopedLogCapture log;
  // The arguments are the first and last host offset from the own address and the first and last
  // port: two hosts by three ports, less the own address, makes five probes.
  net->DiscoverNodes(0, 1, 5001, 5003);
  // Probes that get no answer leave no line, and neither do the sources that are switched off.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Düğüm keşif işlemi başlatılıyor...",
                                                    "Yerel ağ taraması yapılıyor...",
                                                    "Düğüm keşif işlemi tamamlandı. Bilinen düğüm sayısı: 0"}));
  // The scan covers the own host and the next one; the own address is skipped.
  EXPECT_EQ(world.Probes(), (std::vector<std::string>{"192.0.2.11:5001", "192.0.2.10:5002", "192.0.2.11:5002",
                                                      "192.0.2.10:5003", "192.0.2.11:5003"}));
  EXPECT_TRUE(world.Lookups().empty());
}

TEST_F(P2PTest, FullPassRunsTheSourcesInOrder) {
  Make(kBootstrap);
  net->SetUseDNS(true);
  SetDNSSeeds({"seed.test"});
  world.Listen("192.0.2.10:5002");  // a second node on this machine
  world.Resolve("seed.test", HostLookup{Status::Ok(), {"198.51.100.1"}});
  world.Listen("198.51.100.1:5001");
  world.Answer(std::string(kBootstrap) + "/nodes", Reply(200, R"(["198.51.100.5:5001"])"));
  world.Listen("198.51.100.5:5001");
  world.Answer("http://198.51.100.5:5001/peers", Reply(200, R"(["198.51.100.40:5001"])"));
  ScopedLogCapture log;
  net->DiscoverNodes(0, 1, 5001, 5003);
  const auto lines = log.Lines();
  const long start = IndexOf(lines, "Düğüm keşif işlemi başlatılıyor...");
  const long scan = IndexOf(lines, "Yerel ağ taraması yapılıyor...");
  const long scanned = IndexOf(lines, "Added new node: \"192.0.2.10:5002\"");
  const long dns = IndexOf(lines, "DNS seed'lerden düğüm keşfi yapılıyor...");
  const long seeded = IndexOf(lines, "Added new node: \"198.51.100.1:5001\"");
  const long boot = IndexOf(lines, std::string("Bootstrap sunucusundan düğüm keşfi yapılıyor: ") + kBootstrap);
  const long booted = IndexOf(lines, "Added new node: \"198.51.100.5:5001\"");
  const long exchanged = IndexOf(lines, "Added new node: \"198.51.100.40:5001\"");
  // The four are the second local node, the seed's address, the bootstrap entry and the one learnt
  // from it.
  const long done = IndexOf(lines, "Düğüm keşif işlemi tamamlandı. Bilinen düğüm sayısı: 4");
  EXPECT_EQ(start, 0);
  EXPECT_EQ(done, static_cast<long>(lines.size()) - 1);
  const std::vector<long> order = {start, scan, scanned, dns, seeded, boot, booted, exchanged, done};
  // Strictly rising positions prove the order: each source's new entry appears before the next
  // source announces itself.
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << "step " << i;
  // A line that is absent has position -1, so this tells a missing line from one that is merely
  // out of place.
  for (long idx : order) EXPECT_GE(idx, 0);
}

TEST_F(P2PTest, RunNodeDiscoveryReturnsAfterTheFirstPassWithoutCleanup) {
  Make();
  net->AddNode("stale:5001");
  // Past the one-hour limit, so the entry would go at the first cleanup, and its survival shows
  // that none ran.
  world.Advance(2h);
  ScopedLogCapture log;
  // The first pass runs before the call returns, so its closing line is in the log at once. The
  // next is an hour of real time away, which the test doesn't wait for.
  net->RunNodeDiscovery(1h, 0, 1, 5001, 5003);
  EXPECT_EQ(log.Count("Düğüm keşif işlemi tamamlandı"), 1u);
  EXPECT_EQ(net->GetKnownPeers(), std::vector<std::string>{"stale:5001"});  // no cleanup after the first pass
  net->StopDiscovery();  // wakes the waiting task and joins it
  EXPECT_EQ(log.Count("Düğüm keşif işlemi tamamlandı"), 1u);
}

TEST_F(P2PTest, PeriodicPassesAreEachFollowedByCleanup) {
  Make();
  net->AddNode("stale:5001");
  world.Advance(2h);
  ScopedLogCapture log;
  // The 10ms are real time, while ages run on the fake clock. That one stands still from here on,
  // so the entry stays two hours old through every pass.
  net->RunNodeDiscovery(10ms, 0, 1, 5001, 5003);
  // Wait for the second pass and its cleanup; bounded so a broken task fails
  // the test instead of hanging it.
  for (int i = 0; i < 2000 && log.Count("Removed inactive node: \"stale:5001\"") == 0; ++i) {
    // 2000 rounds of 5ms make a limit of about 10 seconds.
    std::this_thread::sleep_for(5ms);
  }
  // Stopped before the log is read, so no pass can add lines while the positions are worked out.
  net->StopDiscovery();
  const auto lines = log.Lines();
  const long removed = IndexOf(lines, "Removed inactive node: \"stale:5001\"");
  ASSERT_GE(removed, 0);
  // The cleanup follows the second pass's closing line, not the first's.
  long completions = 0;
  // Counts the passes closed before the removal: the one made inside RunNodeDiscovery and the
  // first one of the periodic task.
  for (long i = 0; i < removed; ++i) completions += lines[i].rfind("Düğüm keşif işlemi tamamlandı", 0) == 0;
  EXPECT_EQ(completions, 2);
  // The closing line still counts the stale entry, because the cleanup follows it.
  EXPECT_EQ(lines[removed - 1], "Düğüm keşif işlemi tamamlandı. Bilinen düğüm sayısı: 1");
  EXPECT_TRUE(net->GetKnownPeers().empty());
  // After the stop no further pass starts.
  const size_t after = log.Lines().size();
  // Three times the period, long enough for a task that was still alive to log another pass.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.Lines().size(), after);
}

// ---- against a real loopback listener ----

TEST_F(P2PTest, ScanFindsAListenerOnTheNextLoopbackPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is needed: the kernel completes connections into the backlog, which is enough for a
  // TCP probe to succeed.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t listening = ntohs(a.sin_port);
  // Leaves room for an own port of at least 1 just below the listener.
  ASSERT_GT(listening, 1);
  const uint16_t own = listening - 1;

  // Only loopback interfaces and no host name: the own host falls back to
  // 127.0.0.1, and the real probe reaches nothing but loopback.
  P2PEnvironment env = world.Env({"127.0.0.1", "::1"});
  env.net.probe = nullptr;  // the real one-second TCP probe
  net = P2PNetwork::NewP2PNetwork(own, 20, "", env);
  EXPECT_EQ(net->MyAddress(), "127.0.0.1:" + std::to_string(own));
  net->DiscoverNodes(0, 0, own, listening);
  ::close(fd);
  EXPECT_EQ(net->GetKnownPeers(), std::vector<std::string>{"127.0.0.1:" + std::to_string(listening)});
}

}  // namespace
}  // namespace varnak
