// The metrics listener of a real node: scraped by Debian's Prometheus (whose
// query API must agree with /status and with what the test posted), read by
// promtool, kept off the public API port, and holding every family the
// Grafana dashboard draws.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <set>

#include "e2e/e2e_support.h"
#include "ledger/economy.h"

extern char** environ;

namespace varnak::e2e {
namespace {

constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";

// A child process (Prometheus) with its output in a file; killed by PID at
// the end of the test.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  Status Start(const std::vector<std::string>& args, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return Status::Error(args[0] + ": " + std::strerror(rc));
    }
    return Status::Ok();
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // At most five seconds for a clean end, then SIGKILL.
    for (int i = 0; i < 500 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// The value of the one series a Prometheus instant query returns; nullopt
// while the query finds no series.
std::optional<double> QueryOne(uint16_t port, std::string_view encodedQuery) {
  HttpClientResponse r = NodeProcess::Exchange(
      "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + std::string(encodedQuery), "GET", {}, {},
      std::chrono::seconds(5));
  if (!r.ok() || r.code != 200) return std::nullopt;
  JsonValue v;
  if (!ParseJson(r.body, &v).ok()) return std::nullopt;
  const JsonValue* data = v.Find("data");
  const JsonValue* result = data != nullptr ? data->Find("result") : nullptr;
  if (result == nullptr || result->items.size() != 1) return std::nullopt;
  const JsonValue* value = result->items[0].Find("value");
  // [ <time>, "<value>" ]
  if (value == nullptr || value->items.size() != 2 || value->items[1].type != JsonValue::Type::kString) {
    return std::nullopt;
  }
  return std::strtod(value->items[1].text.c_str(), nullptr);
}

// The first sample of a series in the exposition text ("name{labels}" as
// written), or nullopt.
std::optional<double> SampleValue(const std::string& text, const std::string& series) {
  const std::string prefix = "\n" + series + " ";
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + prefix.size(), nullptr);
}

// Runs promtool check metrics over the text; its output and exit status.
std::pair<int, std::string> Promtool(const std::string& text, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "metrics.txt";
  std::ofstream(file) << text;
  const std::string cmd = std::string(kPromtool) + " check metrics < " + file.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {::pclose(p), out};
}

class MetricsTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    metricsPort_ = FreePort();
    ASSERT_NE(metricsPort_, 0);
    node_ = StartNode(Options({"-metrics-bind", "127.0.0.1:" + std::to_string(metricsPort_)}));
    ASSERT_TRUE(node_);
  }

  HttpClientResponse Metrics(std::string_view method = "GET", std::string_view path = "/metrics") const {
    return NodeProcess::Exchange("http://127.0.0.1:" + std::to_string(metricsPort_) + std::string(path), method, {},
                                 {}, std::chrono::seconds(10));
  }

  uint16_t metricsPort_ = 0;
  std::unique_ptr<NodeProcess> node_;
  TempDir temp_;
};

TEST_F(MetricsTest, PrometheusScrapesHeightAndAdmissionsThatMatchTheNode) {
  ASSERT_TRUE(std::filesystem::exists(kPrometheus)) << kPrometheus << " is missing: run scripts/setup";
  std::optional<HDWallet> wallet = node_->NodeWallet();
  ASSERT_TRUE(wallet.has_value());

  // Prometheus scrapes the node's metrics listener every second.
  const uint16_t promPort = FreePort();
  ASSERT_NE(promPort, 0);
  const std::filesystem::path config = temp_.path() / "prometheus.yml";
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  evaluation_interval: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: varnak\n"
                           "    static_configs:\n"
                           "      - targets: ['127.0.0.1:"
                        << metricsPort_ << "']\n";
  Child prometheus;
  ASSERT_TRUE(prometheus
                  .Start({kPrometheus, "--config.file=" + config.string(),
                          "--storage.tsdb.path=" + (temp_.path() / "tsdb").string(),
                          "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                         temp_.path() / "prometheus.log")
                  .ok());

  // Two blocks, three payments admitted, one replay refused, and a block
  // that takes the payments.
  MineOne(*node_);
  MineOne(*node_);
  std::vector<TransactionRequest> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(SignedRequest(*wallet, NewAddress(), (i + 1) * 100'000'000LL));
    HttpClientResponse r = node_->Post("/transactions", sent.back().MarshalJSON());
    ASSERT_EQ(r.code, 201) << r.body;
  }
  HttpClientResponse replay = node_->Post("/transactions", sent[0].MarshalJSON());
  ASSERT_EQ(replay.code, 400);
  MineOne(*node_);

  const JsonValue status = ParseBody(node_->Get("/status").body);
  const int64_t height = IntMember(status, "height");
  ASSERT_EQ(height, 3);
  ASSERT_EQ(IntMember(status, "pool_length"), 0);

  // Each figure as Prometheus stored it from its scrapes. Read again until all
  // are there at once: under load a scrape can miss its one-second limit, and
  // its series are then stale until the next one.
  struct Figures {
    std::optional<double> up, height, admitted, refused, pool, appended, adopted, mined;
  } f;
  auto read = [&] {
    f.up = QueryOne(promPort, "up%7Bjob%3D%22varnak%22%7D");
    f.height = QueryOne(promPort, "varnak_chain_height");
    f.admitted = QueryOne(promPort, "sum(varnak_pool_admitted_transactions_total%7Bsource%3D%22client%22%7D)");
    f.refused = QueryOne(promPort,
                         "varnak_pool_refused_transactions_total%7Bsource%3D%22client%22%2Creason%3D%22replay%22%7D");
    f.pool = QueryOne(promPort, "varnak_pool_transactions");
    f.appended = QueryOne(promPort, "varnak_chain_blocks_appended_total");
    f.adopted = QueryOne(promPort, "varnak_chain_blocks_adopted_total");
    f.mined = QueryOne(promPort, "varnak_mining_attempts_total%7Bresult%3D%22success%22%7D");
  };
  const bool caughtUp = Eventually(
      [&] {
        if (!prometheus.Running()) return false;
        read();
        return f.up == 1.0 && f.height == static_cast<double>(height) && f.admitted == 3.0 && f.pool == 0.0 &&
               f.refused.has_value() && f.appended.has_value() && f.adopted.has_value() && f.mined.has_value();
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(caughtUp) << "up " << f.up.value_or(-1) << ", height " << f.height.value_or(-1) << ", admitted "
                        << f.admitted.value_or(-1) << ", pool " << f.pool.value_or(-1) << "; Prometheus log:\n"
                        << ReadFileText(temp_.path() / "prometheus.log");
  EXPECT_EQ(f.height, static_cast<double>(height));
  EXPECT_EQ(f.admitted, static_cast<double>(sent.size()));
  EXPECT_EQ(f.refused, 1.0);
  EXPECT_EQ(f.pool, 0.0);
  // Three blocks appended since start, all mined here.
  EXPECT_EQ(f.appended, 3.0);
  EXPECT_EQ(f.adopted, 0.0);
  EXPECT_EQ(f.mined, 3.0);
}

TEST_F(MetricsTest, ListenerServesOnlyMetricsAndTheTextIsValid) {
  // Requests on the public API are counted by route and status class.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(node_->Get("/status").code, 200);
  ASSERT_EQ(node_->Get("/no-such-route").code, 404);

  HttpClientResponse r = Metrics();
  ASSERT_TRUE(r.ok()) << r.status.message();
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string text = "\n" + r.body;

  const auto [rc, out] = Promtool(r.body, temp_.path());
  EXPECT_EQ(rc, 0) << "promtool (run scripts/setup if missing): " << out;
  EXPECT_EQ(out, "") << out;

  EXPECT_EQ(SampleValue(text, "varnak_http_requests_total{server=\"node\",route=\"/status\",code=\"2xx\"}"), 5.0);
  EXPECT_EQ(SampleValue(text, "varnak_http_requests_total{server=\"node\",route=\"other\",code=\"4xx\"}"), 1.0);
  EXPECT_EQ(SampleValue(text, "varnak_http_request_duration_seconds_count{server=\"node\",route=\"/status\"}"), 5.0);
  EXPECT_EQ(SampleValue(text, "varnak_chain_height"), 0.0);
  const JsonValue status = ParseBody(node_->Get("/status").body);
  EXPECT_EQ(SampleValue(text, "varnak_pool_transactions"), static_cast<double>(IntMember(status, "pool_length")));
  std::optional<double> fds = SampleValue(text, "varnak_process_open_fds");
  ASSERT_TRUE(fds.has_value());
  EXPECT_GT(*fds, 0);
  std::optional<double> memory = SampleValue(text, "varnak_process_resident_memory_bytes");
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(*memory, 1e6);
  EXPECT_NE(text.find("\nvarnak_build_info{version=\""), std::string::npos);

  // Nothing but GET or HEAD /metrics; nothing of it on the public port.
  EXPECT_EQ(Metrics("GET", "/").code, 404);
  EXPECT_EQ(Metrics("GET", "/status").code, 404);
  EXPECT_EQ(Metrics("POST").code, 405);
  HttpClientResponse head = Metrics("HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(node_->Get("/metrics").code, 404);

  // Every family the dashboard draws is one the node reports.
  const std::string dashboard = ReadFileText(std::filesystem::path(VARNAK_SOURCE_DIR) / "packaging" / "grafana" /
                                             "varnakchain.json");
  ASSERT_FALSE(dashboard.empty());
  JsonValue parsed;
  ASSERT_TRUE(ParseJson(dashboard, &parsed).ok());
  const std::regex name("varnak_[a-z0-9_]+");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(dashboard.begin(), dashboard.end(), name); it != std::sregex_iterator(); ++it) {
    std::string n = it->str();
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (n.ends_with(suffix) && text.find("\n# TYPE " + n + " ") == std::string::npos) {
        n.resize(n.size() - suffix.size());
      }
    }
    names.insert(n);
  }
  EXPECT_GE(names.size(), 20u);
  for (const std::string& n : names) {
    EXPECT_NE(text.find("\n# TYPE " + n + " "), std::string::npos) << n << " is drawn but not reported";
  }
}

TEST_F(MetricsTest, VersionLineIsTheBuildInformation) {
  FILE* p = ::popen((std::string(VARNAK_BINARY) + " -version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(::pclose(p), 0);
  const std::string line(buf, n);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("varnakchain ([0-9]+\\.[0-9]+\\.[0-9]+) \\(commit ([0-9a-f]{12}|unknown)\\)\n")))
      << line;
  const std::string text = Metrics().body;
  EXPECT_NE(text.find("varnak_build_info{version=\"" + m[1].str() + "\",commit=\"" + m[2].str() + "\"} 1\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace varnak::e2e
