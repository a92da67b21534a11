/*
 * Puts the node's figures into the process-wide metrics registry and answers scrapes with that
 * registry's text. Most figures are callbacks that read their source afresh at scrape time: /proc,
 * the chain's tip, the peer network. Conflict passes work the other way: their counter and
 * histogram are updated as each pass ends. The callbacks hold the ledger and the peer network
 * weakly, so the registry never keeps them alive. A source that is gone or can't be read is mostly
 * reported as 0, so a 0 on a graph can mean "unknown".
 */
#include "node/node_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <chrono>

#include "core/build_info.h"
#include "core/metrics.h"
#include "ledger/ledger_metrics.h"
#include "net/http_metrics.h"

namespace varnak {
namespace {

using metrics::Sample;
using metrics::Type;

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A small file of /proc, read with plain calls (at most 64 KiB): a scrape
// reads several, many times a second.
std::string ReadProcFile(const char* path) {
  std::string text;
  // Close-on-exec keeps the descriptor out of a child program spawned during a scrape.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // Failure is the empty text, which the parsers below turn into 0.
  if (fd < 0) return text;
  char buf[4096];
  // Each read makes progress or ends the loop.
  while (text.size() < 64 * 1024) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Fields of /proc/self/stat after the command name (which may hold spaces):
// field 3 (state) is the first.
std::vector<std::string_view> ProcStatFields(const std::string& text) {
  // The views point into text, so the caller must keep that string alive while it uses them. Field
  // N of the file is at index N - 3.
  std::vector<std::string_view> out;
  // The last parenthesis, not the first, because the command name may itself contain one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last field may have no separator after it; min then turns npos into the remaining
    // length.
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    out.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return out;
}

// Text that isn't a number leaves v untouched, so the result is 0.
double Number(std::string_view text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

double ResidentBytes() {
  // "size resident shared ...", in pages.
  const std::string text = ReadProcFile("/proc/self/statm");
  // With 4096-byte pages, "5000 1200 300" yields "1200" and so 1200 * 4096 = 4915200 bytes.
  const size_t space = text.find(' ');
  if (space == std::string::npos) return 0;
  std::string_view resident(text);
  resident.remove_prefix(space + 1);
  resident = resident.substr(0, resident.find(' '));
  return Number(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

double MaxDescriptors() {
  rlimit limit{};
  // An unlimited soft limit is reported as 0, the same as a failed call.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(limit.rlim_cur);
}

// Seconds since the epoch when the process started: its start in clock
// ticks after boot (/proc/self/stat field 22) against the clock since boot
// (/proc/stat, which holds the boot time, is hidden inside the service's
// sandbox).
double StartTimeSeconds() {
  const std::string text = ReadProcFile("/proc/self/stat");
  const std::vector<std::string_view> f = ProcStatFields(text);
  // Field 22 is at index 19, so at least 20 fields are needed.
  if (f.size() < 20) return 0;
  const double startedAfterBoot = Number(f[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  timespec sinceBoot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return 0;
  const double now = NowSeconds();
  // The wall clock less the time since boot is the moment of boot. With the clock at 1700000000,
  // 5000 s since boot and a start at tick 150000 of 100 per second, the result is 1700000000 -
  // 5000 + 1500 = 1699996500.
  return now - (static_cast<double>(sinceBoot.tv_sec) + static_cast<double>(sinceBoot.tv_nsec) / 1e9) + startedAfterBoot;
}

metrics::Counter& ConflictPasses() {
  // The static reference registers the family once, on the first call, even when threads race to
  // it; later calls only return it.
  static metrics::Counter& c =
      metrics::Default().Counters("varnak_peer_conflict_passes_total", "Conflict-resolution passes over the peers.").With({});
  return c;
}

metrics::Histogram& ConflictDuration() {
  static metrics::Histogram& h = metrics::Default()
                                     .Histograms("varnak_peer_conflict_pass_duration_seconds",
                                                 "Time of each conflict-resolution pass.", {},
                                                 {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120})
                                     .With({});
  return h;
}

}  // namespace

void CountConflictPass(double seconds) {
  ConflictPasses().Inc();
  ConflictDuration().Observe(seconds);
}

void RegisterProcessMetrics() {
  metrics::Registry& r = metrics::Default();
  r.Collect("varnak_build_info", "The version and commit the program was built from (value 1).", Type::kGauge,
            {"version", "commit"}, [] {
              // Label values are matched by position to the names above: version first, then
              // commit.
              return std::vector<Sample>{{{std::string(BuildVersion()), std::string(BuildCommit())}, 1}};
            });
  r.CollectGauge("varnak_process_resident_memory_bytes", "Resident memory of the process.", ResidentBytes);
  r.CollectGauge("varnak_process_open_fds", "Open file descriptors of the process.", OpenDescriptors);
  r.CollectGauge("varnak_process_max_fds", "The process's soft limit on open file descriptors.", MaxDescriptors);
  r.CollectGauge("varnak_process_threads", "Threads of the process.", [] {
    const std::string text = ReadProcFile("/proc/self/stat");
    const std::vector<std::string_view> f = ProcStatFields(text);
    // Index 17 is field 20 of the file, the thread count.
    return f.size() > 17 ? Number(f[17]) : 0.0;
  });
  // Computed once and captured by value. Recomputing it per scrape would let the reported start
  // move whenever the wall clock is adjusted.
  const double start = StartTimeSeconds();
  r.CollectGauge("varnak_process_start_time_seconds", "Start of the process, in seconds since the Unix epoch.",
                 [start] { return start; });
  r.CollectGauge("varnak_http_open_connections", "HTTP connections open in every server of the process.",
                 [] { return static_cast<double>(HttpServerOpenConnections()); });
  // Made now, so that they are reported (as 0) before the first pass.
  ConflictPasses();
  ConflictDuration();
}

void RegisterNodeMetrics(std::shared_ptr<Blockchain> blockchain, std::shared_ptr<P2PNetwork> p2p,
                         std::string chainFile) {
  metrics::Registry& r = metrics::Default();
  std::weak_ptr<Blockchain> weak = blockchain;
  // Every chain and pool figure comes from the published tip: no ledger lock.
  auto tipFigure = [weak](double (*figure)(const TipSnapshot&)) {
    // figure is a plain function pointer, so the lambdas given to tipFigure can't capture
    // anything; whatever they need must come from the snapshot.
    return [weak, figure]() -> double {
      auto bc = weak.lock();
      if (!bc) return 0;
      auto tip = bc->Tip();
      return tip ? figure(*tip) : 0;
    };
  };
  // Blocks counts the genesis block too: 101 blocks give height 100.
  r.CollectGauge("varnak_chain_height", "Height of the tip (the genesis block is 0).",
                 tipFigure([](const TipSnapshot& t) { return static_cast<double>(t.Blocks - 1); }));
  r.CollectGauge("varnak_chain_tip_age_seconds", "Seconds since the tip block's timestamp.",
                 tipFigure([](const TipSnapshot& t) {
                   // Block timestamps are in nanoseconds, hence the division by 1e9. The age isn't
                   // clamped, so a tip stamped ahead of this clock shows as negative.
                   return t.Last ? NowSeconds() - static_cast<double>(t.Last->Timestamp()) / 1e9 : 0.0;
                 }));
  r.CollectGauge("varnak_chain_tip_timestamp_seconds", "The tip block's timestamp, in seconds since the Unix epoch.",
                 tipFigure([](const TipSnapshot& t) {
                   return t.Last ? static_cast<double>(t.Last->Timestamp()) / 1e9 : 0.0;
                 }));
  r.CollectGauge("varnak_chain_difficulty", "Difficulty of the tip block.", tipFigure([](const TipSnapshot& t) {
                   return t.Last ? static_cast<double>(t.Last->Difficulty()) : 0.0;
                 }));
  r.CollectGauge("varnak_chain_work", "Total proof-of-work of the chain (expected hashes).",
                 [] { return ChainMetrics::TotalWork(); });
  r.CollectGauge("varnak_chain_file_bytes", "Size of the chain file on disk.", [chainFile] {
    struct stat st {};
    // The file is measured anew at each scrape; no path, or a file not yet written, gives 0.
    if (chainFile.empty() || ::stat(chainFile.c_str(), &st) != 0) return 0.0;
    return static_cast<double>(st.st_size);
  });
  r.CollectGauge("varnak_pool_transactions", "Transactions waiting in the pool.",
                 tipFigure([](const TipSnapshot& t) { return static_cast<double>(t.PoolLength); }));
  // Asked of the ledger object itself, unlike the pool's length, which is in the tip snapshot.
  r.CollectGauge("varnak_pool_bytes", "Bytes of the pool's transactions, as their JSON records.", [weak] {
    auto bc = weak.lock();
    return bc ? static_cast<double>(bc->PoolBytes()) : 0.0;
  });
  r.CollectGauge("varnak_mining_enabled", "1 while the mining loop is switched on.", [weak] {
    auto bc = weak.lock();
    return bc && bc->IsMining() ? 1.0 : 0.0;
  });
  std::weak_ptr<P2PNetwork> peers = p2p;
  r.CollectGauge("varnak_peers_known", "Peers in the registry.", [peers] {
    auto p = peers.lock();
    return p ? static_cast<double>(p->GetKnownPeers().size()) : 0.0;
  });
  r.CollectGauge("varnak_peers_reachable", "Peers that answered recently (the active ones).", [peers] {
    auto p = peers.lock();
    return p ? static_cast<double>(p->GetActiveNodes().size()) : 0.0;
  });
  RegisterLedgerMetrics();
  RegisterHttpClientMetrics();
  RegisterProcessMetrics();
}

HttpHandler NewMetricsHandler() {
  return [](const HttpRequest& req) {
    HttpResponse res;
    // The path is judged before the method, so a POST to another path gets 404, not 405. The match
    // is exact: "/metrics/" is refused.
    if (req.path != "/metrics") {
      res.status = 404;
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return res;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.headers.Set("Allow", "GET, HEAD");
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "405 method not allowed\n";
      return res;
    }
    res.status = 200;
    res.headers.Set("Content-Type", std::string(metrics::CONTENT_TYPE));
    res.body = metrics::Default().Render();
    return res;
  };
}

std::unique_ptr<HttpServer> StartMetricsServer(std::string_view bindAddress, Status* error) {
  std::string_view host;
  std::string_view portText;
  if (bindAddress.starts_with('[')) {
    // For "[::1]:9100" close is 4, so the host is "::1" and the port text "9100". Without "]:" the
    // port text stays empty and is refused below.
    const size_t close = bindAddress.find("]:");
    if (close != std::string_view::npos) {
      host = bindAddress.substr(1, close - 1);
      portText = bindAddress.substr(close + 2);
    }
  } else if (const size_t colon = bindAddress.rfind(':'); colon != std::string_view::npos) {
    host = bindAddress.substr(0, colon);
    portText = bindAddress.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole port text must be digits: "91x" stops early and is refused. The 65535 bound keeps
  // the later cast to uint16_t from changing the value. The colon test refuses an unbracketed IPv6
  // address such as "::1:9100", where the last colon is ambiguous. An empty host, as in ":9100",
  // passes and goes to Listen as it is.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
      (host.find(':') != std::string_view::npos && !bindAddress.starts_with('['))) {
    *error = Status::Error("metrics address must be host:port, got " + std::string(bindAddress));
    return nullptr;
  }
  HttpServerOptions options;
  options.ioThreads = 1;
  options.maxHandlerThreads = 2;
  // Making the text takes no ledger lock and no network: it is answered on
  // the listener's own io thread, sparing two thread wake-ups per scrape.
  options.runsInline = [](const HttpRequest&) { return true; };
  options.metricsName = "metrics";
  options.metricsRoutes = {"/metrics"};
  auto server = std::make_unique<HttpServer>(NewMetricsHandler(), options);
  // error is written only on failure; on success it keeps what the caller had in it.
  if (Status st = server->Listen(host, static_cast<uint16_t>(port)); !st.ok()) {
    *error = st;
    return nullptr;
  }
  return server;
}

}  // namespace varnak
