// A real node process for end-to-end tests and the node API benchmark: started
// from the built executable with its own data directory, free loopback ports
// and a chosen environment; its standard error is kept in a file; it is talked
// to over HTTP with the project's client; it is stopped by a signal to its PID
// and reaped.
//
// Nodes are only ever started inside a private network namespace that holds
// nothing but loopback (scripts/netns exports VARNAK_NETNS=1 there). Outside
// one, Start refuses with a message saying so, and starts nothing.
//
// Every wait here is bounded. A node left running when its NodeProcess goes
// away is killed with SIGKILL and reaped; a node whose test process dies is
// killed by the kernel (parent-death signal).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/mutex.h"
#include "core/status.h"
#include "net/http_client.h"
#include "support/raw_connection.h"
#include "wallet/hd_wallet.h"

extern char** environ;

namespace varnak::e2e {

inline constexpr char kNetnsMessage[] =
    "refusing to start a node outside a private network namespace: VARNAK_NETNS=1 is not set; "
    "run through scripts/netns (for example: scripts/netns ./e2e_tests), or scripts/test";

// Ok only inside the private network namespace made by scripts/netns.
inline Status RequireNetns() {
  const char* v = std::getenv("VARNAK_NETNS");
  if (v == nullptr || std::string_view(v) != "1") return Status::Error(kNetnsMessage);
  return Status::Ok();
}

// A port on 127.0.0.1 that nothing listened on a moment ago (bound, then freed).
// A port of the loopback interface that was free a moment ago. The socket that
// found it is closed before the port is used, so the kernel may offer the same
// port again to the next call: a port this process was already given is never
// given twice (a node's API and wallet ports would otherwise collide now and
// then).
inline uint16_t FreePort() {
  static Mutex mu;
  static std::set<uint16_t> given GUARDED_BY(mu);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    if (port == 0) return 0;
    MutexLock lock(&mu);
    if (given.insert(port).second) return port;
  }
  return 0;
}

inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnak-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The report a sanitizer wrote into a process's output (ThreadSanitizer,
// AddressSanitizer and its leak checker, UndefinedBehaviorSanitizer), from
// its first line on, at most 16 KiB of it; nullopt when there is none. A
// process of a sanitized build that wrote one has a fault, whether or not it
// went on to answer as it should.
inline std::optional<std::string> SanitizerReport(std::string_view output) {
  constexpr std::string_view kMarkers[] = {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                           "ERROR: LeakSanitizer:", "SUMMARY: UndefinedBehaviorSanitizer:"};
  size_t first = std::string_view::npos;
  for (std::string_view m : kMarkers) first = std::min(first, output.find(m));
  if (first == std::string_view::npos) return std::nullopt;
  // From the start of the marker's line.
  const size_t lineStart = output.rfind('\n', first);
  const size_t begin = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  return std::string(output.substr(begin, 16 * 1024));
}

// Called with a node's log when the log holds a sanitizer's report (once per
// node, when its NodeProcess goes away). The end-to-end tests fail the running
// test there (e2e_support.h); unset, the report goes to standard error.
using SanitizerReportHandler = void (*)(const std::string& node, const std::string& report);
inline SanitizerReportHandler sanitizerReportHandler = nullptr;

// How a process ended, from its wait status.
struct ExitInfo {
  bool exited = false;  // ended by exit (code valid), else by a signal
  int code = -1;
  int signal = 0;
};

inline ExitInfo DecodeWaitStatus(int status) {
  ExitInfo e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

struct NodeOptions {
  // Path of the node executable.
  std::string binary;
  // Data directory; empty: a directory that does not exist yet, inside the
  // node's own temporary folder (so the node has to create it).
  std::string dataDir;
  // Node API port; 0 picks a free one.
  uint16_t apiPort = 0;
  // Flags after the standard ones (-peer, -miner, ...).
  std::vector<std::string> extraArgs;
  // Environment entries added to the test's own environment, from which every
  // VARNAK_ variable except VARNAK_NETNS has been removed first.
  std::vector<std::pair<std::string, std::string>> env;
  // Address given to -node-bind.
  std::string bind = "127.0.0.1";
  // Address at which the test reaches the node API (and names the node as a
  // peer); it must be reachable from the test's own network namespace.
  std::string host = "127.0.0.1";
  // Path of a further network namespace (e.g. "/proc/PID/ns/net") the node
  // process enters before it runs; empty: the test's own.
  std::string netns;
  // Wait until GET /block/latest answers before Start returns.
  bool waitReady = true;
  std::chrono::milliseconds readyTimeout{std::chrono::seconds(20)};
};

class NodeProcess {
 public:
  ~NodeProcess() {
    Kill();
    CheckSanitizerReport();
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Starts a node with the standard flags
  //   -data-dir DIR -dns=false -bootstrap= -node-bind BIND
  //   -blockchain-port API -wallet-port WALLET -metrics-bind=
  // followed by options.extraArgs. Fails (starting nothing) outside the
  // private network namespace; fails with the log's text when the node ends
  // or does not answer within the ready limit.
  static Status Start(const NodeOptions& options, std::unique_ptr<NodeProcess>* out) {
    out->reset();
    if (Status netns = RequireNetns(); !netns.ok()) return netns;
    std::unique_ptr<NodeProcess> node(new NodeProcess());
    if (node->temp_.path().empty()) return Status::Error("cannot create a temporary directory");
    node->binary_ = options.binary;
    node->host_ = options.host;
    node->dataDir_ = options.dataDir.empty() ? (node->temp_.path() / "data" / "node").string() : options.dataDir;
    node->apiPort_ = options.apiPort != 0 ? options.apiPort : FreePort();
    node->walletPort_ = FreePort();
    node->logPath_ = node->temp_.path() / "node.log";
    if (node->apiPort_ == 0 || node->walletPort_ == 0) return Status::Error("no free port");

    std::vector<std::string> args = {options.binary,
                                     "-data-dir",
                                     node->dataDir_,
                                     "-dns=false",
                                     "-bootstrap=",
                                     "-node-bind",
                                     options.bind,
                                     "-blockchain-port",
                                     std::to_string(node->apiPort_),
                                     "-wallet-port",
                                     std::to_string(node->walletPort_),
                                     // Off unless the test turns it on: many
                                     // nodes share one loopback.
                                     "-metrics-bind="};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("VARNAK_") && !entry.starts_with("VARNAK_NETNS=")) continue;
      env.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
    if (Status st = node->Spawn(args, env, options.netns); !st.ok()) return st;
    if (options.waitReady) {
      if (Status st = node->WaitReady(options.readyTimeout); !st.ok()) return st;
    }
    *out = std::move(node);
    return Status::Ok();
  }

  pid_t pid() const { return pid_; }
  uint16_t apiPort() const { return apiPort_; }
  uint16_t walletPort() const { return walletPort_; }
  const std::string& dataDir() const { return dataDir_; }
  // "HOST:PORT" (127.0.0.1 unless told otherwise), the node's address as a
  // peer of another node.
  std::string PeerAddress() const { return host_ + ":" + std::to_string(apiPort_); }
  std::string Url(std::string_view pathAndQuery) const {
    return "http://" + PeerAddress() + std::string(pathAndQuery);
  }
  std::filesystem::path ChainFilePath() const {
    return std::filesystem::path(dataDir_) / ("blockchain_" + std::to_string(apiPort_) + ".json");
  }
  std::filesystem::path WalletFilePath() const { return std::filesystem::path(dataDir_) / "standalone_wallet.json"; }

  std::string WalletUrl(std::string_view pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(walletPort_) + std::string(pathAndQuery);
  }

  // One HTTP exchange with the node API (one connection per call).
  HttpClientResponse Request(std::string_view method, std::string_view pathAndQuery, std::string body = {},
                             const HttpHeaders& headers = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(90)) const {
    return Exchange(Url(pathAndQuery), method, std::move(body), headers, timeout);
  }
  // One HTTP exchange with the wallet server (redirects not followed).
  HttpClientResponse WalletRequest(std::string_view method, std::string_view pathAndQuery, std::string body = {},
                                   const HttpHeaders& headers = {}) const {
    return Exchange(WalletUrl(pathAndQuery), method, std::move(body), headers, std::chrono::seconds(90));
  }

  static HttpClientResponse Exchange(std::string url, std::string_view method, std::string body,
                                     const HttpHeaders& headers, std::chrono::milliseconds timeout) {
    HttpClientOptions o;
    o.timeout = timeout;
    o.maxRedirects = 0;
    HttpClient client(o);
    HttpClientRequest r;
    r.method = std::string(method);
    r.url = std::move(url);
    r.headers = headers;
    if (!body.empty() && !r.headers.Has("Content-Type")) r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return client.Do(r);
  }
  HttpClientResponse Get(std::string_view pathAndQuery) const { return Request("GET", pathAndQuery); }
  HttpClientResponse Post(std::string_view pathAndQuery, std::string body) const {
    return Request("POST", pathAndQuery, std::move(body));
  }
  HttpClientResponse Put(std::string_view pathAndQuery, std::string body) const {
    return Request("PUT", pathAndQuery, std::move(body));
  }

  // Polls GET /block/latest until it answers 200, the process ends, or the
  // limit passes.
  Status WaitReady(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ended = PollExit()) {
        return Status::Error("the node ended during start-up (exit code " + std::to_string(ended->code) +
                             ", signal " + std::to_string(ended->signal) + "); log:\n" + LogText());
      }
      HttpClientResponse r = Request("GET", "/block/latest", {}, {}, std::chrono::seconds(2));
      if (r.ok() && r.code == 200) return Status::Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Status::Error("the node did not answer GET /block/latest in time; log:\n" + LogText());
  }

  // The exit, if the process has ended; never blocks.
  std::optional<ExitInfo> PollExit() {
    if (exit_) return exit_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = DecodeWaitStatus(status);
      pid_ = -1;
    }
    return exit_;
  }

  // Waits at most limit for the process to end by itself.
  std::optional<ExitInfo> WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto e = PollExit()) return e;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends sig to the node's PID and waits (bounded) for its end. nullopt when
  // it did not end in time; it is then killed.
  std::optional<ExitInfo> Stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (pid_ > 0) ::kill(pid_, sig);
    auto e = WaitExit(limit);
    if (!e) Kill();
    return e;
  }

  // SIGKILL and reap, if still running.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) exit_ = DecodeWaitStatus(status);
    pid_ = -1;
  }

  // Hands a sanitizer's report in the node's log to sanitizerReportHandler;
  // the destructor calls it after the node's end.
  void CheckSanitizerReport() const {
    const std::optional<std::string> report = SanitizerReport(LogText());
    if (!report) return;
    const std::string node = "node " + binary_ + " on port " + std::to_string(apiPort_);
    if (sanitizerReportHandler != nullptr) {
      sanitizerReportHandler(node, *report);
    } else {
      std::fprintf(stderr, "%s: sanitizer report in its log:\n%s\n", node.c_str(), report->c_str());
    }
  }

  // Everything the node wrote to standard error so far.
  std::string LogText() const { return ReadFileText(logPath_); }

  // The log lines without their date and time prefix ("YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(LogText());
    std::string line;
    while (std::getline(in, line)) lines.push_back(StripLogPrefix(line));
    return lines;
  }

  size_t CountLogLines(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : LogLines())
      if (l == text) ++n;
    return n;
  }

  // Polls the log (bounded) until a line starting with one of the prefixes
  // appears.
  bool WaitForLogPrefix(std::initializer_list<std::string_view> prefixes, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const auto& l : LogLines())
        for (std::string_view p : prefixes)
          if (l.starts_with(p)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The reward address from the banner line "Blockchain Adresi: ...". The
  // banner follows the listener's start, so it is waited for (bounded).
  std::string BannerAddress() const {
    constexpr std::string_view kPrefix = "Blockchain Adresi: ";
    WaitForLogPrefix({kPrefix}, std::chrono::seconds(10));
    for (const auto& l : LogLines())
      if (l.starts_with(kPrefix)) return l.substr(kPrefix.size());
    return {};
  }

  // The node's own wallet, rebuilt from the mnemonic in its wallet file, so a
  // test can sign payments from the node's rewards.
  std::optional<HDWallet> NodeWallet() const {
    JsonValue v;
    if (!ParseJson(ReadFileText(WalletFilePath()), &v).ok()) return std::nullopt;
    const JsonValue* m = v.Find("mnemonic");
    if (m == nullptr || m->type != JsonValue::Type::kString) return std::nullopt;
    return NewHDWalletFromMnemonic(m->text);
  }

  static std::string StripLogPrefix(const std::string& line) {
    // "2026/01/02 03:04:05 " is 20 bytes.
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
        line[16] == ':' && line[19] == ' ') {
      return line.substr(20);
    }
    return line;
  }

 private:
  NodeProcess() = default;

  Status Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& netns) {
    int nsFd = -1;
    if (!netns.empty()) {
      nsFd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0) return Status::Error("open " + netns + ": " + std::strerror(errno));
    }
    const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) {
      if (nsFd >= 0) ::close(nsFd);
      return Status::Error(std::string("open log: ") + std::strerror(errno));
    }
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Everything the child touches is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(logFd);
      if (nullFd >= 0) ::close(nullFd);
      if (nsFd >= 0) ::close(nsFd);
      return Status::Error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      // Start reports a node that could not enter its namespace as ended
      // with status 125.
      if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(125);
      if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    if (nsFd >= 0) ::close(nsFd);
    pid_ = pid;
    return Status::Ok();
  }

  TempDir temp_;
  std::string binary_;
  std::string host_ = "127.0.0.1";
  std::string dataDir_;
  uint16_t apiPort_ = 0;
  uint16_t walletPort_ = 0;
  std::filesystem::path logPath_;
  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
};

using testing::RawAnswer;
using testing::RawConnection;

}  // namespace varnak::e2e
