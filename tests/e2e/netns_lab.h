// A small network of hosts for end-to-end tests, built inside the test's own
// private network namespace (the one scripts/netns made) and nowhere else:
//
//   - every host is a network namespace of its own, held open by a child
//     process of the test (killed with the test);
//   - the hosts share one data segment, 10.231.0.0/24 (host i has
//     10.231.0.(i+1) on its interface "data0"), through a bridge that lives in
//     the test's namespace; each host is plugged into the bridge by a veth
//     pair whose bridge end is the host's link;
//   - every host also has a point-to-point control link to the test's
//     namespace (169.254.231.(4i+1)/30 on the test's side, .(4i+2) on the
//     host's "ctl0"), over which the test talks to the host while its data
//     link is cut. Link-local addresses are never a node's own address, and
//     the test's namespace does not forward, so hosts reach each other only
//     over the data segment.
//
// Cut(i) takes host i's link down at the bridge, as if its cable were pulled:
// host i then has no route into the segment (routes over a link without
// carrier are ignored), and the others find it silent. Heal(i) plugs it back.
//
// Making namespaces and links needs root (or root mapped in a user
// namespace); Create reports why it could not, with the command and its
// output. Commands are fixed argument lists run directly (fork, setns, exec),
// each one waited for with a limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

namespace varnak::e2e {

// Runs argv (a bare name is looked for in /usr/sbin, /sbin, /usr/bin and /bin),
// inside the network namespace at netnsPath when that is not empty.
// Fails with the command line and everything it printed when it cannot start,
// exits with another status than 0, or runs longer than the limit (it is then
// killed).
inline Status RunCommand(const std::vector<std::string>& argv, const std::string& netnsPath = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  if (!netnsPath.empty()) line = "[in " + netnsPath + "] " + line;
  if (argv.empty()) return Status::Error("empty command");

  int nsFd = -1;
  if (!netnsPath.empty()) {
    nsFd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return Status::Error(line + ": open namespace: " + std::strerror(errno));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (nsFd >= 0) ::close(nsFd);
    return Status::Error(line + ": pipe: " + std::strerror(errno));
  }
  // Prepared before fork: the child makes only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {const_cast<char*>(path.c_str()), nullptr};
  const std::vector<std::string> dirs = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
  std::vector<std::string> candidates;
  if (argv[0].find('/') != std::string::npos) {
    candidates.push_back(argv[0]);
  } else {
    for (const auto& d : dirs) candidates.push_back(d + argv[0]);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    if (nsFd >= 0) ::close(nsFd);
    return Status::Error(line + ": fork: " + std::strerror(errno));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(125);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    for (const auto& c : candidates) ::execve(c.c_str(), args.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  if (nsFd >= 0) ::close(nsFd);

  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // every copy of the write end is closed: the command ended
    if (printed.size() < 64 * 1024) printed.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Status::Error(line + ": no end within the limit; output: " + printed);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::Ok();
  std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125) why += " (cannot enter the namespace)";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) why += " (not found)";
  return Status::Error(line + ": " + why + "; output: " + printed);
}

class NetnsLab {
 public:
  struct Host {
    pid_t holder = -1;        // keeps the namespace alive
    std::string netns;        // "/proc/PID/ns/net"
    std::string dataAddress;  // on the shared segment
    std::string controlAddress;
    std::string bridgePort;   // the host's link, as seen from the bridge
  };

  ~NetnsLab() {
    // Killing a holder frees its namespace, and with it both ends of its two
    // veth pairs; the bridge is removed by name.
    for (auto& h : hosts_) {
      if (h.holder <= 0) continue;
      ::kill(h.holder, SIGKILL);
      int status = 0;
      ::waitpid(h.holder, &status, 0);
    }
    if (bridgeMade_) (void)RunCommand({"ip", "link", "del", bridge_});
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Makes the bridge and n hosts (n at most 60), each with its data and control
  // links up and addressed.
  static Status Create(int n, std::unique_ptr<NetnsLab>* out) {
    out->reset();
    if (n < 1 || n > 60) return Status::Error("a lab has 1 to 60 hosts");
    std::unique_ptr<NetnsLab> lab(new NetnsLab());
    // Interface names are per namespace, but tests may share the one
    // scripts/netns made: the process id keeps them apart (at most 15 bytes).
    const std::string tag = std::to_string(::getpid() % 100000);
    lab->bridge_ = "lbr" + tag;
    if (Status st = RunCommand({"ip", "link", "add", lab->bridge_, "type", "bridge"}); !st.ok()) return st;
    lab->bridgeMade_ = true;
    if (Status st = RunCommand({"ip", "link", "set", lab->bridge_, "up"}); !st.ok()) return st;
    for (int i = 0; i < n; ++i) {
      Host h;
      if (Status st = SpawnHolder(&h.holder); !st.ok()) return st;
      lab->hosts_.push_back(h);
      Host& host = lab->hosts_.back();
      host.netns = "/proc/" + std::to_string(host.holder) + "/ns/net";
      host.dataAddress = "10.231.0." + std::to_string(i + 1);
      host.controlAddress = "169.254.231." + std::to_string(4 * i + 2);
      host.bridgePort = "ld" + tag + "x" + std::to_string(i);
      const std::string control = "lc" + tag + "x" + std::to_string(i);
      const std::string pid = std::to_string(host.holder);
      // The data link first, so that it is the host's first interface after
      // loopback.
      const std::vector<std::vector<std::string>> outside = {
          {"ip", "link", "add", host.bridgePort, "type", "veth", "peer", "name", "data0", "netns", pid},
          {"ip", "link", "set", host.bridgePort, "master", lab->bridge_},
          {"ip", "link", "set", host.bridgePort, "up"},
          {"ip", "link", "add", control, "type", "veth", "peer", "name", "ctl0", "netns", pid},
          {"ip", "addr", "add", "169.254.231." + std::to_string(4 * i + 1) + "/30", "dev", control},
          {"ip", "link", "set", control, "up"},
      };
      for (const auto& cmd : outside)
        if (Status st = RunCommand(cmd); !st.ok()) return st;
      const std::vector<std::vector<std::string>> inside = {
          {"ip", "link", "set", "lo", "up"},
          {"ip", "addr", "add", host.dataAddress + "/24", "dev", "data0"},
          {"ip", "link", "set", "data0", "up"},
          {"ip", "addr", "add", host.controlAddress + "/30", "dev", "ctl0"},
          {"ip", "link", "set", "ctl0", "up"},
          // A host whose cable is pulled has no route into the segment...
          {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/data0/ignore_routes_with_linkdown"},
          // ...and finds a silent neighbour gone after three address
          // resolution probes 100 ms apart instead of 1 s apart.
          {"sh", "-c", "echo 100 > /proc/sys/net/ipv4/neigh/data0/retrans_time_ms"},
      };
      for (const auto& cmd : inside)
        if (Status st = RunCommand(cmd, host.netns); !st.ok()) return st;
    }
    *out = std::move(lab);
    return Status::Ok();
  }

  size_t size() const { return hosts_.size(); }
  const Host& host(size_t i) const { return hosts_.at(i); }

  // Pulls host i's cable at the bridge. Every host then forgets the link-layer
  // addresses it had learnt on the segment: a real host keeps a silent
  // neighbour for up to a minute before it probes again, and connections to it
  // would wait for their time limit instead of failing within a second.
  Status Cut(size_t i) {
    if (Status st = RunCommand({"ip", "link", "set", hosts_.at(i).bridgePort, "down"}); !st.ok()) return st;
    for (const auto& h : hosts_)
      if (Status st = RunCommand({"ip", "neigh", "flush", "dev", "data0"}, h.netns); !st.ok()) return st;
    return Status::Ok();
  }

  // Plugs host i's cable back in.
  Status Heal(size_t i) { return RunCommand({"ip", "link", "set", hosts_.at(i).bridgePort, "up"}); }

 private:
  NetnsLab() = default;

  // A child that moves into a new network namespace and waits there until it
  // is killed (or the test ends: parent-death signal).
  static Status SpawnHolder(pid_t* out) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return Status::Error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      // 0 for success, else the error number (never 0 on failure).
      const char result = ::unshare(CLONE_NEWNET) == 0 ? 0 : static_cast<char>(errno);
      (void)!::write(ready[1], &result, 1);
      if (result != 0) ::_exit(3);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char result = -1;
    ssize_t n;
    // The child writes one byte or ends; either way the read returns.
    while ((n = ::read(ready[0], &result, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (n == 1 && result == 0) {
      *out = pid;
      return Status::Ok();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Status::Error(std::string("cannot create a network namespace (unshare): ") +
                         (n == 1 ? std::strerror(static_cast<unsigned char>(result)) : "the child ended"));
  }

  std::string bridge_;
  bool bridgeMade_ = false;
  std::vector<Host> hosts_;
};

}  // namespace varnak::e2e
