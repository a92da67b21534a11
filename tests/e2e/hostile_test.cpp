// Attacks on a public node, each with its figure printed: a body made to
// multiply in memory, slow routes flooded until reads starve, peer addresses
// that write megabytes or forge lines in the log, and idle connections that
// use up the descriptors. Every bound asserted is generous; a node that
// decodes bodies into a document tree, runs a search or a resolution per
// request, or takes any text as a peer address fails it by far.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "ledger/blockchain.h"
#include "support/chain_builder.h"

namespace varnak::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); 0 when absent.
uint64_t ProcStatusBytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

void Figure(const std::string& name, double value, const char* unit) {
  std::cout << "[ figure   ] " << name << ": " << value << " " << unit << std::endl;
  ::testing::Test::RecordProperty(name, std::to_string(value) + " " + unit);
}

// A JSON array of zeros filling about size bytes, inside prefix and suffix.
std::string ZeroList(std::string_view prefix, size_t size, std::string_view suffix) {
  std::string body(prefix);
  body.reserve(size + suffix.size() + prefix.size());
  body += "[0";
  while (body.size() + 2 < size) body += ",0";
  body += "]";
  body += suffix;
  return body;
}

// How long a cheap read takes while an attack runs; nullopt when it got no
// answer within the client's limit.
std::optional<double> CheapReadMs(const NodeProcess& node, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto start = Clock::now();
  HttpClientResponse r = node.Request("GET", "/block/latest", {}, {}, limit);
  if (!r.ok() || r.code != 200) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A peer that accepts connections, counts them and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1024) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] {
      while (!stop_.load()) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back(c);
          accepted_.fetch_add(1);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  ~SilentPeer() {
    stop_.store(true);
    acceptor_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // acceptor thread only
  std::thread acceptor_;
};

// Opens n connections and sends each the same request without reading.
std::vector<std::unique_ptr<RawConnection>> Flood(const NodeProcess& node, int n, const std::string& request) {
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<RawConnection>(node.apiPort(), 90);
    if (c->connected() && c->Send(request)) conns.push_back(std::move(c));
  }
  return conns;
}

std::string RawRequest(std::string_view method, std::string_view path, std::string_view body = {}) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

using HostileTest = NodeTest;

// ---- memory ----

TEST_F(HostileTest, BodiesThatCannotBeTheirRecordCostLittleMoreThanTheirBytes) {
  // Each attack: the bodies at once, then the node's peak memory growth as a
  // multiple of their total size.
  const std::string blocksOfEmptyTransactions =
      "{\"chain\":[{\"previous_hash\":\"" + std::string(64, '0') + "\",\"transactions\":" +
      [] {
        std::string list = "[{}";
        while (list.size() + 3 < 16 * kMiB) list += ",{}";
        return list + "]";
      }() +
      "}]}";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int copies;
    int status;
  } cases[] = {
      {"submit_zero_list_64MiB_x2", "/submit", ZeroList("{\"chain\":", 64 * kMiB - 16, "}"), 2, 400},
      {"submit_empty_transactions_16MiB_x2", "/submit", blocksOfEmptyTransactions, 2, 400},
      {"transactions_zero_list_1MiB_x64", "/transactions", ZeroList("", kMiB - 8, ""), 64, 400},
  };
  for (auto& c : cases) {
    // A fresh node per attack, so each peak is its own.
    auto node = StartNode(Options());
    ASSERT_TRUE(node);
    const uint64_t before = ProcStatusBytes(node->pid(), "VmHWM");
    const uint64_t residentBefore = ProcStatusBytes(node->pid(), "VmRSS");
    std::vector<std::future<HttpClientResponse>> answers;
    const auto start = Clock::now();
    for (int i = 0; i < c.copies; ++i) {
      answers.push_back(std::async(std::launch::async, [&node, &c] {
        return node->Request("POST", c.path, c.body, {}, std::chrono::seconds(60));
      }));
    }
    for (auto& a : answers) {
      HttpClientResponse r = a.get();
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.status.message();
      EXPECT_EQ(r.code, c.status) << c.name;
      EXPECT_EQ(r.body, R"({"message":"fail"})") << c.name;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t peak = ProcStatusBytes(node->pid(), "VmHWM");
    const uint64_t total = c.body.size() * static_cast<uint64_t>(c.copies);
    const double growth = static_cast<double>(peak > before ? peak - before : 0) / static_cast<double>(total);
    Figure(std::string(c.name) + "_peak_growth_per_body_byte", growth, "x");
    Figure(std::string(c.name) + "_seconds", seconds, "s");
    // The bodies themselves, at most three times as much in decoded records,
    // and the allocator's slack.
    EXPECT_LT(growth, 6.0) << c.name;
    // After the burst the memory goes back.
    const uint64_t resident = ProcStatusBytes(node->pid(), "VmRSS");
    Figure(std::string(c.name) + "_resident_growth_after_MiB",
           (static_cast<double>(resident) - static_cast<double>(residentBefore)) / kMiB, "MiB");
    EXPECT_LT(resident, residentBefore + 48 * kMiB) << c.name;
    EXPECT_TRUE(CheapReadMs(*node).has_value());
  }
}

// ---- handler threads ----

TEST_F(HostileTest, ConsensusFloodOnSilentPeersLeavesReadsAnswered) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  SilentPeer peers[3];
  for (const auto& p : peers) {
    HttpClientResponse r = node->Post("/peers", "{\"address\":\"" + p.Address() + "\"}");
    ASSERT_TRUE(r.ok() && r.code == 201) << r.status.message();
  }
  auto flood = Flood(*node, 600, RawRequest("PUT", "/consensus"));
  Figure("consensus_requests_in_flight", static_cast<double>(flood.size()), "requests");
  ASSERT_GT(flood.size(), 500u);
  // Every one of those waits on the peers; a read must still find a thread.
  std::vector<double> latencies;
  for (int i = 0; i < 5; ++i) {
    auto ms = CheapReadMs(*node);
    ASSERT_TRUE(ms.has_value()) << "GET /block/latest starved during the flood (read " << i << ")";
    latencies.push_back(*ms);
  }
  Figure("block_latest_ms_during_consensus_flood", *std::max_element(latencies.begin(), latencies.end()), "ms");
  // The requests share one resolution pass, which waits on the first silent
  // peer (ten seconds) before it asks the next: one connection to it, where a
  // pass per request would open hundreds.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Figure("connections_to_silent_peers", peers[0].Accepted() + peers[1].Accepted() + peers[2].Accepted(),
         "connections");
  EXPECT_LE(peers[0].Accepted() + peers[1].Accepted() + peers[2].Accepted(), 2);
}

TEST_F(HostileTest, MineFloodSharesOneSearch) {
  // A tip at difficulty 5: a search takes about a million hashes.
  TempDir dir;
  NodeOptions o = Options();
  o.dataDir = (dir.path() / "data").string();
  o.apiPort = FreePort();
  ASSERT_TRUE(testing::WriteChainFile(o.dataDir, o.apiPort,
                                      testing::BuildChain(testing::SlowMiningOptions(NewAddress(), NowNanos()))));
  auto node = StartNode(o);
  ASSERT_TRUE(node);

  constexpr int kRequests = 200;
  const auto start = Clock::now();
  auto flood = Flood(*node, kRequests, RawRequest("GET", "/mine"));
  ASSERT_EQ(flood.size(), static_cast<size_t>(kRequests));
  auto ms = CheapReadMs(*node);
  ASSERT_TRUE(ms.has_value()) << "GET /block/latest starved during the /mine flood";
  Figure("block_latest_ms_during_mine_flood", *ms, "ms");

  int success = 0, fail = 0, unanswered = 0;
  for (auto& c : flood) {
    auto answer = c->ReadAnswer();
    if (!answer) {
      ++unanswered;
    } else if (answer->body == R"({"message":"success"})") {
      ++success;
    } else if (answer->body == R"({"message":"fail"})") {
      ++fail;
    }
  }
  Figure("mine_flood_seconds", std::chrono::duration<double>(Clock::now() - start).count(), "s");
  const size_t searches = [&] {
    size_t n = 0;
    for (const auto& l : node->LogLines()) n += l.starts_with("Mining completed in ") ? 1 : 0;
    return n;
  }();
  Figure("mine_flood_searches", static_cast<double>(searches), "searches");
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(success + fail, kRequests);
  EXPECT_GE(success, 1);
  // The requests pile onto the search in flight instead of starting their own.
  EXPECT_LE(searches, 10u);
  EXPECT_EQ(node->CountLogLines("action=mining, status=stale"), 0u);
  EXPECT_EQ(LatestBlock(*node).height, static_cast<int64_t>(9 + searches));
}

// ---- log ----

TEST_F(HostileTest, PeerAddressesAreCheckedAndCannotFloodOrForgeTheLog) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  const uint16_t closed = FreePort();  // nothing listens there: refused at once
  const std::string good = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string address;
    int status;
  } cases[] = {
      {good, 201},
      {"localhost:" + std::to_string(closed), 201},
      {"[::1]:" + std::to_string(closed), 201},
      {std::string(1000000, 'a') + ":5001", 400},
      {"x:1\\n2030/01/01 00:00:00 Zincir diskten y\\u00fckl\\u0065ndi: 999999 blok", 400},
      {"nul\\u0000byte:5001", 400},
      {"\\u202eevil:5001", 400},
      {"no-port", 400},
      {"host:0", 400},
      {"host:65536", 400},
      {"a:b:5001", 400},
  };
  const size_t logBefore = node->LogText().size();
  for (const auto& c : cases) {
    HttpClientResponse r = node->Post("/peers", "{\"address\":\"" + c.address + "\"}");
    ASSERT_TRUE(r.ok()) << r.status.message();
    EXPECT_EQ(r.code, c.status) << c.address.substr(0, 60);
  }
  // Only the sound addresses are served to other nodes.
  JsonValue listed = ParseBody(node->Get("/peers").body);
  ASSERT_EQ(listed.type, JsonValue::Type::kArray);
  std::vector<std::string> addresses;
  for (const auto& a : listed.items) addresses.push_back(a.text);
  std::sort(addresses.begin(), addresses.end());
  std::vector<std::string> expected = {cases[0].address, cases[1].address, cases[2].address};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(addresses, expected);

  // A resolution pass names each peer; the log grows by a few lines.
  HttpClientResponse r = node->Put("/consensus", "");
  ASSERT_TRUE(r.ok() && r.code == 200) << r.status.message();
  const std::string log = node->LogText();
  const size_t grown = log.size() - logBefore;
  Figure("log_bytes_for_announcements_and_one_resolution", static_cast<double>(grown), "bytes");
  EXPECT_LT(grown, 8 * 1024u);
  for (const auto& line : node->LogLines()) {
    EXPECT_FALSE(line.starts_with("Zincir diskten yüklendi: 999999")) << "forged line: " << line;
    EXPECT_EQ(line.find('\0'), std::string::npos);
    EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos);
  }
  // Each address that went into the log went in quoted.
  EXPECT_EQ(node->CountLogLines("Added new node: \"" + good + "\""), 1u);
}

// ---- descriptors ----

TEST_F(HostileTest, OpenFileLimitIsRaisedAndExhaustionIsLoggedAndSurvived) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 512u) << "the hard limit leaves nothing to raise";
  // The node inherits a soft limit of 512 and must raise it itself.
  rlimit lowered{512, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto node = StartNode(Options());
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(node);
  // The node raised its soft limit to the hard one it inherited.
  EXPECT_EQ(node->CountLogLines("Açık dosya sınırı: " + std::to_string(own.rlim_max)), 1u);

  // Now cap it at 128 descriptors and hold 200 idle connections.
  rlimit cap{128, 128};
  ASSERT_EQ(::prlimit(node->pid(), RLIMIT_NOFILE, &cap, nullptr), 0);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(node->apiPort(), 5));
  ASSERT_TRUE(node->WaitForLogPrefix({"UYARI: yeni bağlantı kabul edilemedi: "}, std::chrono::seconds(10)))
      << node->LogText();
  size_t refusals = 0;
  for (const auto& l : node->LogLines()) refusals += l.starts_with("UYARI: yeni bağlantı kabul edilemedi: ") ? 1 : 0;
  Figure("accept_refusal_log_lines", static_cast<double>(refusals), "lines");
  EXPECT_LE(refusals, 3u);  // at most one line per ten seconds
  // When the idle clients go, new clients are served again.
  idle.clear();
  auto ms = CheapReadMs(*node, std::chrono::seconds(10));
  // The node's log shows whether it still runs (a dead node resets every
  // client waiting in its listen queue at once).
  ASSERT_TRUE(ms.has_value()) << node->LogText();
  Figure("block_latest_ms_after_exhaustion", *ms, "ms");
}

TEST_F(HostileTest, IdleClientsCannotTakeTheDescriptorsTheNodeNeedsAndWaitersAreServedLater) {
  auto node = StartNode(Options());
  ASSERT_TRUE(node);
  // A client that came before the flood: accepted, answered, kept alive.
  RawConnection early(node->apiPort());
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(early.Send(RawRequest("GET", "/block/latest")));
  auto first = early.ReadAnswer();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200);

  rlimit cap{128, 128};
  ASSERT_EQ(::prlimit(node->pid(), RLIMIT_NOFILE, &cap, nullptr), 0);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(node->apiPort(), 30));
  ASSERT_TRUE(node->WaitForLogPrefix({"UYARI: yeni bağlantı kabul edilemedi: "}, std::chrono::seconds(10)))
      << node->LogText();
  // A client that comes while the node takes no more connections waits.
  RawConnection waiting(node->apiPort());
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send(RawRequest("GET", "/block/latest")));

  // The node's own work still finds descriptors: a block mined now is saved.
  ASSERT_TRUE(early.Send(RawRequest("GET", "/mine")));
  auto mined = early.ReadAnswer();
  ASSERT_TRUE(mined.has_value()) << node->LogText();
  EXPECT_EQ(mined->body, R"({"message":"success"})");
  ChainList saved;
  ASSERT_TRUE(DecodeChainJSON(ReadFileText(node->ChainFilePath()), &saved).ok());
  EXPECT_EQ(saved.size(), 2u) << node->LogText();
  size_t saveFailures = 0;
  for (const auto& l : node->LogLines()) saveFailures += l.starts_with("HATA: zincir") ? 1 : 0;
  EXPECT_EQ(saveFailures, 0u) << node->LogText();

  // When the idle clients go, the waiting one is served, not dropped.
  idle.clear();
  auto answer = waiting.ReadAnswer();
  ASSERT_TRUE(answer.has_value()) << node->LogText();
  EXPECT_EQ(answer->status, 200);
  JsonValue tip = ParseBody(answer->body);
  EXPECT_EQ(IntMember(tip, "height"), 1);
}

}  // namespace
}  // namespace varnak::e2e
