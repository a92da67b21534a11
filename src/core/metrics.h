// The process's metrics and their text in the Prometheus exposition format
// (version 0.0.4), which every monitoring stack reads.
//
// A family is a metric name with its help text, its type and the names of
// its labels; each set of label values is one child of it (a counter, a gauge
// or a histogram). Families are made once and live as long as the process;
// a child, once asked for, never moves, so hot paths take its address once and
// afterwards pay one relaxed atomic operation per update, never a lock.
// Figures that already exist elsewhere (the chain's height, the process's
// memory) are read when the text is made, by a collector function.
//
// Names must be valid metric names ([a-zA-Z_:][a-zA-Z0-9_:]*) and label
// names valid label names ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__",
// and not "le" in a histogram); a bad name is a programming error and aborts.
// Label values may be any text: they are escaped on output. Only values from a
// fixed set should become labels (a route of the server, a refusal reason), so
// that no stranger can make the families grow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace varnak::metrics {

// A value that only goes up (events, bytes), from 0 at start.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets (upper bounds, increasing; the
// +Inf bucket is implicit), with their sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  const std::vector<double>& Bounds() const { return bounds_; }
  // Per bucket, not cumulative; the last is the +Inf bucket.
  std::vector<uint64_t> BucketCounts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Latency buckets in seconds, from 100 µs to 10 s.
std::vector<double> LatencyBuckets();

enum class Type { kCounter, kGauge, kHistogram };

// A sample a collector reports: label values in the order of the family's
// label names, and the value.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};

class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames);
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& Name() const { return name_; }
  Type GetType() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  // Appends the family's HELP and TYPE lines and its samples.
  void Render(std::string& out) const;

 protected:
  virtual void RenderSamples(std::string& out) const = 0;

 private:
  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labelNames_;
  // The HELP and TYPE lines.
  std::string head_;
};

// A family of children of type T (Counter, Gauge or Histogram), one per set
// of label values.
template <typename T>
class ChildFamily : public Family {
 public:
  ChildFamily(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
              std::vector<double> bounds = {})
      : Family(std::move(name), std::move(help), type, std::move(labelNames)), bounds_(std::move(bounds)) {}

  // The child of these label values (one per label name, in order), made on
  // first use. The reference stays valid for the process's life.
  T& With(std::initializer_list<std::string_view> values) EXCLUDES(mu_) {
    return With(std::vector<std::string>(values.begin(), values.end()));
  }
  T& With(const std::vector<std::string>& values) EXCLUDES(mu_);

 protected:
  void RenderSamples(std::string& out) const override EXCLUDES(mu_);

 private:
  const std::vector<double> bounds_;
  // A child and the beginnings of its sample lines ("name{labels} "), made
  // once, so that writing the text costs little more than its numbers: one
  // for a counter or gauge; for a histogram each bucket's, then _sum's and
  // _count's.
  struct Child {
    std::unique_ptr<T> metric;
    std::vector<std::string> series;
  };
  mutable Mutex mu_;
  std::map<std::vector<std::string>, Child> children_ GUARDED_BY(mu_);
};

using CounterFamily = ChildFamily<Counter>;
using GaugeFamily = ChildFamily<Gauge>;
using HistogramFamily = ChildFamily<Histogram>;

// A family whose samples a function reports when the text is made.
class CollectedFamily : public Family {
 public:
  CollectedFamily(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
                  std::function<std::vector<Sample>()> collect)
      : Family(std::move(name), std::move(help), type, std::move(labelNames)), collect_(std::move(collect)) {}

  void Replace(std::function<std::vector<Sample>()> collect) EXCLUDES(mu_);

 protected:
  void RenderSamples(std::string& out) const override EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::function<std::vector<Sample>()> collect_ GUARDED_BY(mu_);
};

// The families of one process (or of a test), in the order they were made.
// Asking again for a name returns the family made first; asking for it with
// another type or other label names aborts.
class Registry {
 public:
  CounterFamily& Counters(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  GaugeFamily& Gauges(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  HistogramFamily& Histograms(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
                              std::vector<double> bounds) EXCLUDES(mu_);
  // A collected family; a later call for the same name replaces its function
  // (the newest assembly of a node reports).
  void Collect(std::string_view name, std::string_view help, Type type, std::vector<std::string> labelNames,
               std::function<std::vector<Sample>()> collect) EXCLUDES(mu_);
  // A collected gauge without labels.
  void CollectGauge(std::string_view name, std::string_view help, std::function<double()> value) EXCLUDES(mu_);

  // The whole text, in the exposition format.
  std::string Render() const EXCLUDES(mu_);

 private:
  // The family of this name, checked against type and labelNames; null when
  // there is none yet.
  Family* findLocked(std::string_view name, Type type, const std::vector<std::string>& labelNames) const
      REQUIRES(mu_);
  template <typename F>
  F& findOrAdd(std::string_view name, std::string_view help, Type type, std::vector<std::string> labelNames,
               std::vector<double> bounds) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
  // The last text's size: the next is made in one buffer of about that size.
  mutable std::atomic<size_t> lastSize_{16 * 1024};
};

// The process's registry.
Registry& Default();

// The content type of the text.
inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Escaping of the format: in HELP text a backslash and a line feed; in a
// label value those and the double quote.
std::string EscapeHelp(std::string_view text);
std::string EscapeLabelValue(std::string_view text);
// A sample value: integers exactly, others in the shortest form that reads
// back the same, and NaN, +Inf, -Inf.
std::string FormatValue(double v);

}  // namespace varnak::metrics
