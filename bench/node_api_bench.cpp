// The node API of a real node process serving a 1,000-block chain: GET
// /block/latest (a locked snapshot of the chain list and one block hash) and
// GET /amount (a locked walk over every transaction of the chain), measured
//  - one request at a time on one kept-alive connection: the latency of a
//    single client;
//  - by wrk with 2 threads and 64 connections for 10 seconds: requests per
//    second and latency under load (counters requests_per_sec, latency_*_us,
//    errors).
// The node runs from the varnakchain executable beside this benchmark, so
// these benchmarks run only inside the private network namespace:
//   scripts/netns ./varnak_bench --benchmark_filter=NodeApi
// Outside it they are skipped with a message.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/node_process.h"
#include "support/chain_builder.h"

extern char** environ;

namespace varnak::e2e {
namespace {

constexpr int64_t kChainBlocks = 1000;

std::string ExecutableDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// One node for every benchmark of this file, started on first use and
// stopped (its directory removed) when the benchmark program ends.
struct ServedNode {
  TempDir dir;
  std::unique_ptr<NodeProcess> node;
  std::string rewardAddress;
  std::string error;

  ServedNode() {
    if (Status st = RequireNetns(); !st.ok()) {
      error = st.message();
      return;
    }
    NodeOptions o;
    o.binary = ExecutableDir() + "/varnakchain";
    o.dataDir = (dir.path() / "data").string();
    o.apiPort = FreePort();
    testing::ChainOptions chainOptions;
    rewardAddress = testing::Account::New().address;
    chainOptions.rewardAddresses = {rewardAddress};
    chainOptions.blocks = kChainBlocks;
    chainOptions.firstTimestamp = NowNanos() - kChainBlocks * 60 * NANOS_PER_SECOND;
    if (!testing::WriteChainFile(o.dataDir, o.apiPort, testing::BuildChain(chainOptions))) {
      error = "cannot write the chain file";
      return;
    }
    if (Status st = NodeProcess::Start(o, &node); !st.ok()) error = st.message();
  }
};

ServedNode& Served() {
  static ServedNode served;
  return served;
}

std::string PathOf(int which) {
  return which == 0 ? "/block/latest" : "/amount?blockchain_address=" + Served().rewardAddress;
}

void BM_NodeApiKeepAlive(benchmark::State& state) {
  ServedNode& s = Served();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string path = PathOf(static_cast<int>(state.range(0)));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawConnection c(s.node->apiPort(), 10);
  if (!c.connected()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!c.Send(request)) {
      state.SkipWithError("send failed");
      return;
    }
    auto answer = c.ReadAnswer();
    if (!answer || answer->status != 200) {
      state.SkipWithError("no 200 answer");
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(path.substr(0, path.find('?')));
}
BENCHMARK(BM_NodeApiKeepAlive)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs the command and returns its standard output, or nullopt.
std::optional<std::string> Capture(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A wrk duration ("812.00us", "1.20ms", "2.00s") in microseconds; -1 if absent.
double Micros(const std::string& text, const std::string& label) {
  std::smatch m;
  const std::regex re(label + R"(\s+([0-9.]+)(us|ms|s)\b)");
  if (!std::regex_search(text, m, re)) return -1;
  const double v = std::stod(m[1]);
  if (m[2] == "ms") return v * 1000;
  if (m[2] == "s") return v * 1'000'000;
  return v;
}

double Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0;
  return std::stod(m[1]);
}

void BM_NodeApiWrk(benchmark::State& state) {
  ServedNode& s = Served();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string path = PathOf(static_cast<int>(state.range(0)));
  std::string report;
  for (auto _ : state) {
    auto out = Capture({"wrk", "-t2", "-c64", "-d10s", "--timeout", "5s", "--latency", s.node->Url(path)});
    if (!out) {
      state.SkipWithError("wrk failed or is not installed (Debian package wrk)");
      return;
    }
    report = *out;
  }
  state.counters["requests_per_sec"] = Number(report, R"(Requests/sec:\s+([0-9.]+))");
  state.counters["latency_avg_us"] = Micros(report, "Latency");
  state.counters["latency_p50_us"] = Micros(report, "50%");
  state.counters["latency_p99_us"] = Micros(report, "99%");
  double errors = Number(report, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  for (const char* kind : {"connect", "read", "write", "timeout"})
    errors += Number(report, std::string(R"(Socket errors:.*\b)") + kind + R"( ([0-9]+))");
  state.counters["errors"] = errors;
  state.SetLabel(path.substr(0, path.find('?')));
}
BENCHMARK(BM_NodeApiWrk)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace varnak::e2e
