// The metrics registry and its text in the Prometheus exposition format:
// HELP and TYPE lines, escaping, histogram buckets, values, and Debian's
// promtool reading the whole text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/metrics.h"

namespace varnak::metrics {
namespace {

// The expected text is compared as a whole, so family order, child order, escaping and number
// formatting are all pinned at once; a change to any of them in the renderer has to be matched
// here.
TEST(MetricsFormatTest, WholeTextOfEachKind) {
  Registry r;
  CounterFamily& requests = r.Counters("demo_requests_total", "Requests by route.", {"route", "code"});
  requests.With({"/chain", "2xx"}).Inc(3);
  // Created after "/chain" yet expected before it in the text: children are rendered sorted by
  // label values, not in order of creation.
  requests.With({"/a\"b\\c\nd", "5xx"}).Inc();
  r.Gauges("demo_temperature_celsius", "A line\nand a back\\slash.").With({}).Set(-2.5);
  // The bounds and observations are sums of powers of two, so the total 0.0625 + 0.125 + 0.5 + 7 =
  // 7.6875 is exact and can be compared as text.
  HistogramFamily& latency = r.Histograms("demo_latency_seconds", "Latency.", {"route"}, {0.125, 1});
  Histogram& h = latency.With({"/x"});
  h.Observe(0.0625);
  h.Observe(0.125);  // an upper bound is inclusive
  h.Observe(0.5);
  h.Observe(7);
  r.CollectGauge("demo_height", "Collected.", [] { return 42.0; });

  // Families appear in the order they were registered, not by name. Bucket lines accumulate: two
  // observations are at most 0.125, 0.5 raises the count to 3 at le="1", and 7 appears only in
  // +Inf, which equals the count line.
  EXPECT_EQ(r.Render(),
            "# HELP demo_requests_total Requests by route.\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{route=\"/a\\\"b\\\\c\\nd\",code=\"5xx\"} 1\n"
            "demo_requests_total{route=\"/chain\",code=\"2xx\"} 3\n"
            "# HELP demo_temperature_celsius A line\\nand a back\\\\slash.\n"
            "# TYPE demo_temperature_celsius gauge\n"
            "demo_temperature_celsius -2.5\n"
            "# HELP demo_latency_seconds Latency.\n"
            "# TYPE demo_latency_seconds histogram\n"
            "demo_latency_seconds_bucket{route=\"/x\",le=\"0.125\"} 2\n"
            "demo_latency_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
            "demo_latency_seconds_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "demo_latency_seconds_sum{route=\"/x\"} 7.6875\n"
            "demo_latency_seconds_count{route=\"/x\"} 4\n"
            "# HELP demo_height Collected.\n"
            "# TYPE demo_height gauge\n"
            "demo_height 42\n");
}

TEST(MetricsFormatTest, ValuesAndEscapes) {
  struct ValueCase {
    double v;
    const char* text;
  } values[] = {
      {0, "0"},
      {-0.0, "0"},
      {12345678901234, "12345678901234"},
      {0.25, "0.25"},
      {1e-7, "1e-07"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Negative zero loses its sign, large whole numbers keep every digit instead of turning to an
  // exponent, and the non-finite values use the exposition format's own spellings.
  for (const auto& c : values) EXPECT_EQ(FormatValue(c.v), c.text) << c.text;

  struct EscapeCase {
    std::string in;
    std::string help;
    std::string label;
  } escapes[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\"b", "a\\\"b"},  // a quote is escaped only in label values
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"a\nb", "a\\nb", "a\\nb"},
      {"\xc3\xa7\t", "\xc3\xa7\t", "\xc3\xa7\t"},  // UTF-8 and tabs stay raw
  };
  for (const auto& c : escapes) {
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
  }
}

TEST(MetricsFormatTest, HistogramBucketsAreCumulativeWithInfAndCount) {
  Histogram h(LatencyBuckets());
  // The values sit on and just beside the outer bounds: 0.0001 and 10 must still fall inside their
  // buckets, while 0.00010001 and 10.5 must move on to the next.
  const std::vector<double> observed = {0, 0.0001, 0.00010001, 0.003, 9.99, 10, 10.5, 1e9};
  for (double v : observed) h.Observe(v);
  // These counts are per bucket, with one extra slot at the end for values above the last bound;
  // the running totals appear only in the rendered text. That is why they add up to the number of
  // observations below.
  const std::vector<uint64_t> counts = h.BucketCounts();
  ASSERT_EQ(counts.size(), LatencyBuckets().size() + 1);
  EXPECT_EQ(counts.front(), 2u);  // 0 and exactly the first bound
  EXPECT_EQ(counts[1], 1u);       // just above it
  EXPECT_EQ(counts.back(), 2u);   // above the last bound: +Inf only
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  EXPECT_EQ(total, observed.size());
  double sum = 0;
  for (double v : observed) sum += v;
  EXPECT_DOUBLE_EQ(h.Sum(), sum);

  // With no labels of its own, the histogram's bucket lines carry le alone and its count line has
  // no braces. The value 5 exceeds both bounds, so le="2" stays 0 while +Inf and the count are 1.
  Registry r;
  r.Histograms("t_seconds", "t", {}, {1, 2}).With({}).Observe(5);
  const std::string text = r.Render();
  EXPECT_NE(text.find("t_seconds_bucket{le=\"2\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_seconds_bucket{le=\"+Inf\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_seconds_count 1\n"), std::string::npos) << text;
}

TEST(MetricsRegistryTest, SameNameSameFamilyAndChildren) {
  Registry r;
  CounterFamily& a = r.Counters("x_total", "x", {"k"});
  // Name, type and label names decide whether a family is reused; a differing help text is
  // tolerated. Addresses are compared because callers must share one object for their counts to
  // add up.
  CounterFamily& b = r.Counters("x_total", "other help", {"k"});
  EXPECT_EQ(&a, &b);
  Counter& c = a.With({"v"});
  EXPECT_EQ(&c, &b.With({"v"}));
  EXPECT_NE(&c, &b.With({"w"}));

  // A collector asked for again reports with its newest function.
  r.CollectGauge("y", "y", [] { return 1.0; });
  r.CollectGauge("y", "y", [] { return 2.0; });
  const std::string text = r.Render();
  // The leading newline ties the match to a sample at the start of a line, so the HELP and TYPE
  // lines cannot satisfy it.
  EXPECT_NE(text.find("\ny 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\ny 1\n"), std::string::npos) << text;
  // First and last occurrence coincide, so registering again did not repeat the header.
  EXPECT_EQ(text.find("# TYPE y gauge"), text.rfind("# TYPE y gauge"));
}

// Each death statement runs in a child process, so what it registers never reaches this registry:
// only dup_total exists here throughout.
TEST(MetricsRegistryTest, MisuseAborts) {
  Registry r;
  r.Counters("dup_total", "d", {"a"});
  EXPECT_DEATH(r.Gauges("dup_total", "d", {"a"}), "another type");
  EXPECT_DEATH(r.Counters("dup_total", "d", {"b"}), "other labels");
  EXPECT_DEATH(r.Counters("9bad", "d"), "invalid metric name");
  EXPECT_DEATH(r.Counters("ok_total", "d", {"__reserved"}), "invalid label name");
  // A histogram writes le itself on its bucket lines, so a caller's label of that name would
  // clash.
  EXPECT_DEATH(r.Histograms("h_seconds", "d", {"le"}, {1}), "invalid label name");
  EXPECT_DEATH(r.Histograms("h2_seconds", "d", {}, {2, 1}), "must increase");
  EXPECT_DEATH(r.Counters("ok2_total", "d", {"a"}).With({"1", "2"}), "wrong number");
}

TEST(MetricsRegistryTest, CountsFromManyThreadsAreExact) {
  Registry r;
  Counter& c = r.Counters("n_total", "n").With({});
  Histogram& h = r.Histograms("n_seconds", "n", {}, {0.5}).With({});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it; the counter and
    // histogram are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        // Even threads fill the first bucket and odd ones the overflow slot, so kThreads must be
        // even for the halves to match.
        h.Observe(t % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  const std::vector<uint64_t> counts = h.BucketCounts();
  EXPECT_EQ(counts[0], uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(counts[1], uint64_t{kThreads / 2} * kEach);
  // 4 * 20000 * (0.25 + 1.0) = 100000. Both values and every partial sum are exact in binary, so
  // the order in which threads add cannot change the result, and a lost update would show.
  EXPECT_DOUBLE_EQ(h.Sum(), (kThreads / 2) * kEach * 1.25);
}

// Debian's promtool (package prometheus, installed by scripts/setup) reads
// the text as a Prometheus server would and lints it.
TEST(MetricsFormatTest, PromtoolAcceptsTheText) {
  Registry r;
  r.Counters("demo_events_total", "Events with \"quotes\" and a back\\slash.", {"reason"})
      .With({"a\"b\\c\nd"})
      .Inc(2);
  r.Gauges("demo_bytes", "Bytes.").With({}).Set(1e300);
  r.Histograms("demo_duration_seconds", "Durations.", {"route"}, LatencyBuckets()).With({"/x"}).Observe(0.003);
  r.CollectGauge("demo_ratio", "A ratio.", [] { return std::nan(""); });
  // The process id keeps test processes running at the same time from sharing a file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("varnak_metrics_test_" + std::to_string(::getpid()) + ".txt");
  {
    // The enclosing block closes the stream, which flushes the text to disk before promtool opens
    // it.
    std::ofstream out(file);
    out << r.Render();
  }
  // Standard error is merged into the pipe so that lint messages, or the shell's complaint about a
  // missing command, reach the failure text.
  const std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // Waits for the command to end, so the file is removed only after it has been read. Zero means a
  // normal exit with code 0.
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << "promtool (run scripts/setup if missing): " << output;
  // Lint remarks count as failures too, so the output must be empty as well as the status zero.
  EXPECT_EQ(output, "") << output;
}

}  // namespace
}  // namespace varnak::metrics
