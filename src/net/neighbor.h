// The peer network's contact with the machine's own network: choosing the
// address under which the node announces itself (GetHost), a bare TCP probe
// (IsFoundHost) and the scan of the own address and the next one up on a few
// ports (FindNeighbors). None of them keeps state.
//
// Each operation has a form that takes NetHooks, so the machine-facing steps
// (interface listing, host name, name look-up, TCP probe) can be replaced in
// tests; an empty hook means the real system facility.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace varnak {

// The last resort of GetHost.
inline constexpr std::string_view FALLBACK_HOST = "127.0.0.1";

// Time allowed to one probe, name resolution and connection together.
inline constexpr int PROBE_TIMEOUT_MS = 1000;

// Result of a name look-up: the addresses as text, in resolver order, or the
// error (for example "lookup seed.example: no such host").
struct HostLookup {
  Status status;
  std::vector<std::string> addresses;
};

struct NetHooks {
  // Every unicast address of every interface as text ("192.168.1.20",
  // "::ffff:10.0.0.1", "fe80::1"); nullopt when the listing fails.
  std::function<std::optional<std::vector<std::string>>()> interfaceAddresses;
  // The machine's host name; nullopt when it cannot be read.
  std::function<std::optional<std::string>()> hostName;
  // All IP addresses of a name (IPv4 and IPv6), as text.
  std::function<HostLookup(const std::string& name)> lookupHost;
  // A TCP connection attempt: true when something accepts at host:port.
  std::function<bool(const std::string& host, uint16_t port)> probe;

  // The same hooks with every empty one replaced by the system facility.
  NetHooks WithSystemDefaults() const;
};

// The system facilities behind the hooks.
std::optional<std::vector<std::string>> SystemInterfaceAddresses();
std::optional<std::string> SystemHostName();
HostLookup SystemLookupHost(const std::string& name);

// The host part of the node's own address: the first public IPv4 interface
// address, else the first private one (loopback and link-local never count;
// IPv6-mapped IPv4 addresses count as IPv4), else the first address the host
// name resolves to (possibly an IPv6 text), else "127.0.0.1". Never fails.
std::string GetHost();
std::string GetHost(const NetHooks& hooks);

// The text a probe connects to: host:port, with an IPv6 host (one containing a
// colon) in square brackets, so ::1 at 5001 becomes "[::1]:5001".
std::string ProbeTarget(std::string_view host, uint16_t port);

// True when a TCP connection to host at port succeeds within one second
// (name resolution included); the connection is closed at once. Every failure
// (refused, unreachable, unresolvable, too slow, malformed target) is false.
// Nothing is sent and nothing is logged. An empty host means this machine.
bool IsFoundHost(const std::string& host, uint16_t port);

// The first dotted-quad IPv4 address in a text, split into its prefix (the
// first three numbers, each followed by its dot: "192.168.1.") and its last
// number. nullopt when the text holds none.
struct DottedQuad {
  std::string prefix;
  int last = 0;
};
std::optional<DottedQuad> FindDottedQuad(std::string_view text);

// Scans for other nodes: for each port from startPort to endPort and, within
// it, each offset from startIp to endIp (both ranges inclusive), probes the
// host made of the own prefix and the own last number plus the offset (no
// wrapping: past 255 it is no address and is never found), skipping the own
// address myHost:myPort. Returns the addresses that answered, host:port, in
// probe order. A myHost without a dotted-quad IPv4 address gives an empty list
// without any probe.
std::vector<std::string> FindNeighbors(const std::string& myHost, uint16_t myPort, uint8_t startIp, uint8_t endIp,
                                       uint16_t startPort, uint16_t endPort);
std::vector<std::string> FindNeighbors(const std::string& myHost, uint16_t myPort, uint8_t startIp, uint8_t endIp,
                                       uint16_t startPort, uint16_t endPort,
                                       const std::function<bool(const std::string&, uint16_t)>& probe);

}  // namespace varnak
