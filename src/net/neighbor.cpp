#include "net/neighbor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace varnak {
namespace {

using Clock = std::chrono::steady_clock;

// Four decimal numbers from 0 to 255, one to three digits each, separated by
// dots. Longer alternatives come first so the last number is read whole
// ("255", not "25"). Group 1 is the prefix with its final dot, group 2 the last
// number. Built on first use (thread-safe) and only read afterwards.
const std::regex& PATTERN() {
  static const std::regex pattern(
      "((?:(?:25[0-5]|2[0-4][0-9]|[01][0-9][0-9]|[0-9][0-9]?)\\.){3})"
      "(25[0-5]|2[0-4][0-9]|[01][0-9][0-9]|[0-9][0-9]?)");
  return pattern;
}

// The IPv4 form of an address text: an IPv4 text, or an IPv6 text of an
// IPv4-mapped address. Any other text gives nullopt.
std::optional<std::array<uint8_t, 4>> AsIPv4(const std::string& text) {
  std::array<uint8_t, 4> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(out.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(out.data(), a6.s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

std::string DottedText(const std::array<uint8_t, 4>& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

bool IsLoopbackV4(const std::array<uint8_t, 4>& ip) { return ip[0] == 127; }
bool IsLinkLocalV4(const std::array<uint8_t, 4>& ip) { return ip[0] == 169 && ip[1] == 254; }
bool IsPrivateV4(const std::array<uint8_t, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return {};
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return {};
  } else {
    return {};
  }
  return buf;
}

std::string LookupErrorText(int rc) {
  if (rc == EAI_NONAME
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    return "no such host";
  }
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

// Splits "host:port" or "[host]:port" the way the probe target is read: a host
// with a colon must be bracketed, and no bracket may appear elsewhere.
bool SplitHostPort(std::string_view target, std::string* host, std::string* port) {
  size_t colon;
  size_t j = 0, k = 0;
  if (!target.empty() && target[0] == '[') {
    const size_t end = target.find(']');
    if (end == std::string_view::npos || end + 1 >= target.size() || target[end + 1] != ':') return false;
    *host = std::string(target.substr(1, end - 1));
    colon = end + 1;
    j = 1;
    k = end + 1;
  } else {
    colon = target.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = std::string(target.substr(0, colon));
    if (host->find(':') != std::string::npos) return false;
  }
  if (target.substr(j).find('[') != std::string_view::npos) return false;
  if (target.substr(k).find(']') != std::string_view::npos) return false;
  *port = std::string(target.substr(colon + 1));
  return true;
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// getaddrinfo for a TCP target; an empty host means this machine (loopback).
int Resolve(const std::string& host, const std::string& port, int flags, std::vector<Endpoint>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return rc;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    e.family = ai->ai_family;
    out->push_back(e);
  }
  freeaddrinfo(res);
  return 0;
}

// Resolves a name, giving up at the deadline. getaddrinfo has no time limit of
// its own, so the look-up runs on a detached thread; one that outlives the
// deadline finishes on its own and its result is dropped.
std::optional<std::vector<Endpoint>> ResolveBefore(const std::string& host, const std::string& port,
                                                   Clock::time_point deadline) {
  std::vector<Endpoint> numeric;
  const int rc = Resolve(host, port, AI_NUMERICHOST | AI_NUMERICSERV, &numeric);
  if (rc == 0) return numeric;
  if (rc != EAI_NONAME) return std::nullopt;

  struct State {
    Mutex mu;
    CondVar cv{&mu};
    bool done GUARDED_BY(mu) = false;
    std::vector<Endpoint> endpoints GUARDED_BY(mu);
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, host, port] {
      std::vector<Endpoint> found;
      Resolve(host, port, AI_NUMERICSERV, &found);
      MutexLock lock(&state->mu);
      state->endpoints = std::move(found);
      state->done = true;
      state->cv.SignalAll();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to resolve on: the probe fails
  }
  MutexLock lock(&state->mu);
  while (!state->done && state->cv.WaitUntil(deadline)) {
  }
  if (!state->done) return std::nullopt;
  return std::move(state->endpoints);
}

// One non-blocking connection attempt that ends by the deadline.
bool ConnectBefore(const Endpoint& e, Clock::time_point deadline) {
  const int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // Bounded: every round either returns or waits until the deadline.
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::vector<std::string>> SystemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    std::string text = SockaddrText(ifa->ifa_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> SystemHostName() {
  char buf[256 + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

HostLookup SystemLookupHost(const std::string& name) {
  HostLookup out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    out.status = Status::Error(fmt::format("lookup {}: {}", name, LookupErrorText(rc)));
    return out;
  }
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string text = SockaddrText(ai->ai_addr);
    if (!text.empty()) out.addresses.push_back(std::move(text));
  }
  freeaddrinfo(res);
  if (out.addresses.empty()) out.status = Status::Error(fmt::format("lookup {}: no such host", name));
  return out;
}

NetHooks NetHooks::WithSystemDefaults() const {
  NetHooks h = *this;
  if (!h.interfaceAddresses) h.interfaceAddresses = SystemInterfaceAddresses;
  if (!h.hostName) h.hostName = SystemHostName;
  if (!h.lookupHost) h.lookupHost = SystemLookupHost;
  if (!h.probe) h.probe = [](const std::string& host, uint16_t port) { return IsFoundHost(host, port); };
  return h;
}

std::string GetHost() { return GetHost(NetHooks{}); }

std::string GetHost(const NetHooks& given) {
  const NetHooks hooks = given.WithSystemDefaults();
  if (auto addresses = hooks.interfaceAddresses()) {
    std::optional<std::string> firstPrivate;
    for (const auto& text : *addresses) {
      const auto ip = AsIPv4(text);
      if (!ip || IsLoopbackV4(*ip) || IsLinkLocalV4(*ip)) continue;
      if (!IsPrivateV4(*ip)) return DottedText(*ip);  // a public address wins at once
      if (!firstPrivate) firstPrivate = DottedText(*ip);
    }
    if (firstPrivate) return *firstPrivate;
  }
  if (auto name = hooks.hostName()) {
    HostLookup found = hooks.lookupHost(*name);
    if (found.status.ok() && !found.addresses.empty()) return found.addresses.front();
  }
  return std::string(FALLBACK_HOST);
}

std::string ProbeTarget(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsFoundHost(const std::string& host, uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(PROBE_TIMEOUT_MS);
  std::string h, p;
  if (!SplitHostPort(ProbeTarget(host, port), &h, &p)) return false;
  // Digits and dots that do not form an IPv4 address (192.168.1.256) are no
  // address and no host name: fail without asking a resolver.
  if (!h.empty() && h.find_first_not_of("0123456789.") == std::string::npos && !AsIPv4(h)) return false;
  const auto endpoints = ResolveBefore(h, p, deadline);
  if (!endpoints) return false;
  for (const auto& e : *endpoints) {
    if (Clock::now() >= deadline) return false;
    if (ConnectBefore(e, deadline)) return true;
  }
  return false;
}

std::optional<DottedQuad> FindDottedQuad(std::string_view text) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, PATTERN())) return std::nullopt;
  DottedQuad q;
  q.prefix = m[1].str();
  q.last = std::stoi(m[2].str());  // at most three digits: cannot overflow
  return q;
}

std::vector<std::string> FindNeighbors(const std::string& myHost, uint16_t myPort, uint8_t startIp, uint8_t endIp,
                                       uint16_t startPort, uint16_t endPort) {
  return FindNeighbors(myHost, myPort, startIp, endIp, startPort, endPort,
                       [](const std::string& host, uint16_t port) { return IsFoundHost(host, port); });
}

std::vector<std::string> FindNeighbors(const std::string& myHost, uint16_t myPort, uint8_t startIp, uint8_t endIp,
                                       uint16_t startPort, uint16_t endPort,
                                       const std::function<bool(const std::string&, uint16_t)>& probe) {
  std::vector<std::string> found;
  const std::string own = fmt::format("{}:{}", myHost, myPort);
  const auto quad = FindDottedQuad(myHost);
  if (!quad) return found;
  // Wide counters, so an end bound of 255 or 65535 cannot wrap the loops.
  for (uint32_t port = startPort; port <= endPort; ++port) {
    for (uint32_t offset = startIp; offset <= endIp; ++offset) {
      const std::string host = fmt::format("{}{}", quad->prefix, quad->last + static_cast<int>(offset));
      std::string address = fmt::format("{}:{}", host, port);
      if (address == own) continue;
      if (probe(host, static_cast<uint16_t>(port))) found.push_back(std::move(address));
    }
  }
  return found;
}

}  // namespace varnak
