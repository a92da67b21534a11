// The pool's journal: what making an admission durable costs. Each iteration
// appends one payment-sized record and waits for its sync, from 1 or 8
// threads; the reference, timed in the same iterations, is the machine's
// limit for one durable append: a bare write and fdatasync of the same bytes
// on a file in the same directory. With one thread the journal should cost
// about one reference; with eight, admissions waiting together share a sync,
// so each costs a fraction of one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "ledger/pool_journal.h"

namespace varnak {
namespace {

// A record of the size of a signed payment's JSON.
const std::string& Record() {
  static const std::string r = "{\"sender_blockchain_address\":\"" + std::string(34, 'a') +
                               "\",\"recipient_blockchain_address\":\"" + std::string(34, 'b') +
                               "\",\"value\":100000000,\"fee\":1000,\"timestamp\":1765000000000000000,"
                               "\"sender_public_key\":\"" + std::string(128, 'c') + "\",\"signature\":\"" +
                               std::string(128, 'd') + "\"}";
  return r;
}

struct JournalDir {
  std::string path;
  JournalDir() {
    char tmpl[] = "/tmp/varnak-journal-bench-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~JournalDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

JournalDir& Dir() {
  static JournalDir d;
  return d;
}

PoolJournal& Journal() {
  static PoolJournal* j = [] {
    auto* p = new PoolJournal(Dir().path + "/bench.pool");
    std::vector<std::string> none;
    if (!p->Load(&none).ok()) std::abort();
    return p;
  }();
  return *j;
}

// The limit: one write and one fdatasync of the record, on thread 0 only.
double BareDurableAppendSeconds(int fd) {
  const std::string line = Record() + "\n";
  const auto t0 = std::chrono::steady_clock::now();
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PoolJournal_AppendAndSync(benchmark::State& state) {
  PoolJournal& j = Journal();
  int fd = -1;
  if (state.thread_index() == 0) {
    fd = ::open((Dir().path + "/reference").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) state.SkipWithError("reference file could not be opened");
  }
  double bare = 0;
  int64_t bareCount = 0;
  int64_t n = 0;
  for (auto _ : state) {
    uint64_t ticket = 0;
    if (!j.Append(Record(), &ticket).ok() || !j.Sync(ticket).ok()) {
      state.SkipWithError("the journal refused the record");
      break;
    }
    // Every 8th iteration of thread 0 also times the reference, so both
    // figures come from the same moments.
    if (fd >= 0 && (n++ % 8) == 0) {
      const double s = BareDurableAppendSeconds(fd);
      if (s < 0) {
        state.SkipWithError("the reference write failed");
        break;
      }
      bare += s;
      ++bareCount;
    }
  }
  if (fd >= 0) ::close(fd);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && bareCount > 0) state.counters["bare_sync_us"] = bare / bareCount * 1e6;
  if (state.thread_index() == 0) {
    // Keeps the journal small between runs; no thread appends now.
    if (!j.Rewrite({}).ok()) state.SkipWithError("the journal could not be emptied");
  }
}
BENCHMARK(BM_PoolJournal_AppendAndSync)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnak
