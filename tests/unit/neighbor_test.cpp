// The neighbour scan: choosing the own host, the TCP probe, the dotted-quad
// reading and the scan order. Everything that would reach the machine's
// network goes through hooks; real probes target loopback listeners only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "net/neighbor.h"

namespace varnak {
namespace {

// A TCP socket bound to a loopback address on a free port; listening unless
// asked not to (then a connection to it is refused, and nobody else can take
// the port while it lives).
class LoopbackSocket {
 public:
  // Failure of socket, bind or listen leaves fd_ at -1 and port_ at 0 instead of throwing, so a
  // test must check ok() before it uses port().
  explicit LoopbackSocket(bool ipv6 = false, bool listening = true) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc;
    if (ipv6) {
      // The zeroed structure leaves the port at 0, which asks the kernel to pick a free one. The
      // IPv4 branch does the same.
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Nothing ever calls accept: the kernel completes the handshake for a listening socket by
    // itself, and a backlog of 8 leaves room for the few probes a test makes.
    if (rc != 0 || (listening && ::listen(fd_, 8) != 0)) {
      Close();
      return;
    }
    // The port the kernel picked is known only after bind, so it is read back here.
    // sockaddr_storage is large enough for either family, and the port field arrives in network
    // byte order.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~LoopbackSocket() { Close(); }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  // Runs from a failed constructor and again from the destructor. Resetting fd_ makes the second
  // call do nothing; otherwise it could close a descriptor number that had since been given to
  // another socket.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

// ---- GetHost ----

struct HostCase {
  const char* name;
  // An empty list is a different input from nullopt, but both must lead on to the host name.
  std::optional<std::vector<std::string>> interfaces;  // nullopt: listing fails
  std::optional<std::string> hostName;                 // nullopt: unreadable
  HostLookup lookup;                                   // answer for the host name
  std::string want;
  bool wantsHostNameLookup;
};

HostLookup Found(std::vector<std::string> addresses) { return HostLookup{Status::Ok(), std::move(addresses)}; }
HostLookup NotFound() { return HostLookup{Status::Error("lookup box: no such host"), {}}; }

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be dumped as raw bytes.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class GetHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(GetHostTest, ChoosesTheAnnouncedHost) {
  const HostCase& c = GetParam();
  int lookups = 0;
  NetHooks hooks;
  hooks.interfaceAddresses = [&] { return c.interfaces; };
  hooks.hostName = [&] { return c.hostName; };
  hooks.lookupHost = [&](const std::string& name) {
    ++lookups;
    EXPECT_EQ(name, *c.hostName);
    return c.lookup;
  };
  // ADD_FAILURE records the failure without leaving the lambda, so a value must still be returned.
  hooks.probe = [](const std::string&, uint16_t) {
    ADD_FAILURE() << "GetHost must not probe";
    return false;
  };
  EXPECT_EQ(GetHost(hooks), c.want);
  // The count catches both a missing lookup and a needless one, such as asking for the host name
  // when an interface address already settled the matter.
  EXPECT_EQ(lookups, c.wantsHostNameLookup ? 1 : 0);
}

// IPv6 addresses are passed over among the interfaces but accepted from the host name:
// OnlyLoopbackFallsToHostName expects 2001:db8::5 although an IPv4 address follows it. The closing
// lambda turns each case name into the test's name, so names must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Neighbor, GetHostTest,
    ::testing::Values(
        HostCase{"PublicWinsOverEarlierPrivate", std::vector<std::string>{"192.168.1.20", "203.0.113.7"}, "box",
                 Found({"10.9.9.9"}), "203.0.113.7", false},
        HostCase{"FirstPrivateWhenNoPublic", std::vector<std::string>{"10.0.0.7", "192.168.1.20"}, "box",
                 Found({"10.9.9.9"}), "10.0.0.7", false},
        HostCase{"LoopbackLinkLocalAndIPv6Skipped",
                 std::vector<std::string>{"127.0.0.1", "169.254.3.4", "fe80::1", "2001:db8::1", "172.20.0.3"}, "box",
                 Found({"10.9.9.9"}), "172.20.0.3", false},
        HostCase{"MappedIPv4CountsAsIPv4", std::vector<std::string>{"10.0.0.7", "::ffff:198.51.100.4"}, "box",
                 Found({}), "198.51.100.4", false},
        // 172.16.0.0/12 ends at 172.31.255.255: its neighbours are public.
        HostCase{"PrivateRangeBoundaries", std::vector<std::string>{"172.31.255.255", "172.15.0.1"}, "box",
                 Found({}), "172.15.0.1", false},
        HostCase{"Upper172IsPublic", std::vector<std::string>{"192.168.0.1", "172.32.0.1"}, "box", Found({}),
                 "172.32.0.1", false},
        HostCase{"OnlyLoopbackFallsToHostName", std::vector<std::string>{"127.0.0.1", "::1"}, "box",
                 Found({"2001:db8::5", "198.51.100.9"}), "2001:db8::5", true},
        HostCase{"ListingFailureFallsToHostName", std::nullopt, "box", Found({"198.51.100.9"}), "198.51.100.9",
                 true},
        HostCase{"UnresolvableHostNameGivesLoopback", std::vector<std::string>{"127.0.0.1"}, "box", NotFound(),
                 "127.0.0.1", true},
        HostCase{"EmptyResolutionGivesLoopback", std::vector<std::string>{}, "box", Found({}), "127.0.0.1", true},
        HostCase{"NoHostNameGivesLoopback", std::nullopt, std::nullopt, Found({"198.51.100.9"}), "127.0.0.1",
                 false}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// ---- IsFoundHost ----

TEST(ProbeTargetTest, BracketsIPv6Hosts) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"::1", 5001, "[::1]:5001"},
      {"fe80::1%lo", 1, "[fe80::1%lo]:1"},
      {"10.0.0.7", 5002, "10.0.0.7:5002"},
      {"localhost", 0, "localhost:0"},
      {"", 5001, ":5001"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProbeTarget(c.host, c.port), c.want) << c.host;
}

TEST(IsFoundHostTest, ConnectsOnlyWhereSomethingListens) {
  LoopbackSocket listener;
  LoopbackSocket refusing(/*ipv6=*/false, /*listening=*/false);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(refusing.ok());
  struct Case {
    std::string host;
    uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", listener.port(), true},
      {"localhost", listener.port(), true},  // a name, resolved within the limit
      {"", listener.port(), true},           // empty host: this machine
      {"127.0.0.1", refusing.port(), false},
      {"127.0.0.1", 0, false},
      {"127.0.0.256", listener.port(), false},  // last number past 255: no address
  };
  for (const auto& c : cases) EXPECT_EQ(IsFoundHost(c.host, c.port), c.want) << c.host << " at " << c.port;
}

TEST(IsFoundHostTest, IPv6HostIsBracketedAndReached) {
  LoopbackSocket listener(/*ipv6=*/true);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  LoopbackSocket refusing(/*ipv6=*/true, /*listening=*/false);
  // The listener has already shown that IPv6 loopback works here, so a failure now is a real one
  // and not a reason to skip.
  ASSERT_TRUE(refusing.ok());
  EXPECT_TRUE(IsFoundHost("::1", listener.port()));
  EXPECT_FALSE(IsFoundHost("::1", refusing.port()));
}

// ---- PATTERN ----

TEST(DottedQuadTest, FindsTheFirstIPv4AddressInAText) {
  struct Case {
    std::string text;
    std::optional<std::string> prefix;
    // Not compared when prefix is nullopt; the 0 in those rows only fills the field.
    int last;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.", 20},
      {"192.168.200.5", "192.168.200.", 5},
      {"10.0.0.255", "10.0.0.", 255},  // the last number is read whole, not as 25
      {"10.250.249.199", "10.250.249.", 199},
      {"::ffff:10.0.0.7", "10.0.0.", 7},
      {"node at 10.1.2.3 and 10.4.5.6", "10.1.2.", 3},
      {"2001:db8::1", std::nullopt, 0},
      {"localhost", std::nullopt, 0},
      {"10.0.0", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto got = FindDottedQuad(c.text);
    // Must be an ASSERT: once both sides agree, the check on got below also guarantees that
    // c.prefix holds a value before it is dereferenced.
    ASSERT_EQ(got.has_value(), c.prefix.has_value()) << c.text;
    if (!got) continue;
    // The prefix keeps its trailing dot, so a neighbour's address is the prefix followed by a
    // number: "192.168.1." and 21.
    EXPECT_EQ(got->prefix, *c.prefix) << c.text;
    EXPECT_EQ(got->last, c.last) << c.text;
  }
}

// ---- FindNeighbors ----

struct ScanCase {
  const char* name;
  std::string myHost;
  uint16_t myPort;
  uint8_t startIp, endIp;
  uint16_t startPort, endPort;
  std::vector<std::string> answering;  // host:port that accept
  std::vector<std::string> wantProbes;  // in order
  std::vector<std::string> wantFound;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class FindNeighborsTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FindNeighborsTest, ProbesInOrderAndReportsAnswers) {
  const ScanCase& c = GetParam();
  std::vector<std::string> probes;
  // Records the call before answering, so refused probes count in the order as well. The list has
  // no lock, which relies on the scan probing one address at a time.
  auto probe = [&](const std::string& host, uint16_t port) {
    const std::string address = host + ":" + std::to_string(port);
    probes.push_back(address);
    for (const auto& a : c.answering)
      if (a == address) return true;
    return false;
  };
  const auto found = FindNeighbors(c.myHost, c.myPort, c.startIp, c.endIp, c.startPort, c.endPort, probe);
  EXPECT_EQ(probes, c.wantProbes);
  EXPECT_EQ(found, c.wantFound);
}

// Ports form the outer loop and offsets the inner one, with the own host and port left out: three
// ports times two offsets make six addresses, less one gives the five probes of the first two
// cases. TopOfThePortRange guards the end at 65535, where a 16-bit counter would wrap to 0 and
// never pass the limit. A start port above the end port, or a host without a dotted quad, gives no
// probes at all.
INSTANTIATE_TEST_SUITE_P(
    Neighbor, FindNeighborsTest,
    ::testing::Values(
        ScanCase{"PortsOutsideOffsetsInside", "192.168.1.20", 5001, 0, 1, 5001, 5003,
                 {"192.168.1.21:5002", "192.168.1.20:5003"},
                 {"192.168.1.21:5001", "192.168.1.20:5002", "192.168.1.21:5002", "192.168.1.20:5003",
                  "192.168.1.21:5003"},
                 {"192.168.1.21:5002", "192.168.1.20:5003"}},
        ScanCase{"FiveProbesOneFound", "10.0.0.7", 5001, 0, 1, 5001, 5003, {"10.0.0.7:5002"},
                 {"10.0.0.8:5001", "10.0.0.7:5002", "10.0.0.8:5002", "10.0.0.7:5003", "10.0.0.8:5003"},
                 {"10.0.0.7:5002"}},
        ScanCase{"HighNumbersInPrefix", "192.168.200.5", 5001, 0, 1, 5001, 5001, {"192.168.200.6:5001"},
                 {"192.168.200.6:5001"}, {"192.168.200.6:5001"}},
        ScanCase{"LoopbackStaysOnLoopback", "127.0.0.1", 5001, 0, 1, 5001, 5002, {},
                 {"127.0.0.2:5001", "127.0.0.1:5002", "127.0.0.2:5002"}, {}},
        ScanCase{"NoWrapPast255", "10.0.0.255", 5001, 0, 1, 5001, 5001, {}, {"10.0.0.256:5001"}, {}},
        ScanCase{"TopOfThePortRange", "10.0.0.7", 65534, 0, 0, 65534, 65535, {"10.0.0.7:65535"},
                 {"10.0.0.7:65535"}, {"10.0.0.7:65535"}},
        ScanCase{"EmptyPortRange", "10.0.0.7", 5001, 0, 1, 5003, 5001, {}, {}, {}},
        ScanCase{"IPv6HostScansNothing", "2001:db8::1", 5001, 0, 1, 5001, 5003, {}, {}, {}},
        ScanCase{"HostNameScansNothing", "box", 5001, 0, 1, 5001, 5003, {}, {}, {}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// No probe is passed to the scan here, so its default one makes a real connection.
TEST(FindNeighborsTest, FindsALoopbackListenerOnTheNextPort) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  // Keeps the port below the listener's at 1 or higher, since port 0 is no usable own port.
  ASSERT_GT(listener.port(), 1);
  const uint16_t own = listener.port() - 1;
  // Own address 127.0.0.1 one port below the listener: the own port is
  // skipped, the listener's port is probed for real.
  const auto found = FindNeighbors("127.0.0.1", own, 0, 0, own, listener.port());
  EXPECT_EQ(found, std::vector<std::string>{"127.0.0.1:" + std::to_string(listener.port())});
}

}  // namespace
}  // namespace varnak
