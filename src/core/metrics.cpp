/*
 * Turns live counters, gauges and histograms into exposition text, and aborts the process when a
 * family is declared or used wrongly. A Registry method finds or makes a family under the
 * registry's lock; With then finds or makes a child under that family's own lock and returns a
 * reference that is updated without one. Render copies the family pointers, gives up the
 * registry's lock and lets each family append its text. Updates go on meanwhile, so the text is
 * not a picture of one instant. Kept families print from prefixes built with each child, while
 * collected ones call their function and build their lines afresh.
 */
#include "core/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace varnak::metrics {
namespace {

// Plain ASCII ranges keep the answer independent of the locale. A digit is refused only in first
// place: "a1" passes, "1a" does not.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Stricter than a metric name: no colon and no leading "__", so "_a" passes and "__a" does not.
// The ban on "le" depends on the family's type and is checked in Family's constructor.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Never returns, so callers go on after it as if the checked condition held. It writes to stderr
// directly and takes no log lock.
[[noreturn]] void Misuse(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

// Only a value outside the three enumerators reaches the last return.
const char* FamilyTypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// name{a="x",b="y"} (no braces without labels); `extra` is one more label
// (the histogram's le) written last.
void AppendSeries(std::string& out, std::string_view name, const std::vector<std::string>& labelNames,
                  const std::vector<std::string>& values, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  out += name;
  if (labelNames.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < labelNames.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += labelNames[i];
    out += "=\"";
    // With guarantees one value per name, but a collector's sample may carry fewer: names a, b
    // with the single value x give a="x",b="". Values beyond the names are not written.
    out += EscapeLabelValue(i < values.size() ? values[i] : std::string());
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    // Written unescaped: callers pass a formatted bound or "+Inf", neither of which holds a quote,
    // backslash or line feed.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

// For collected samples, whose label values are known only when the text is made, so no prefix can
// be kept for them.
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& labelNames,
                  const std::vector<std::string>& values, double value) {
  AppendSeries(out, name, labelNames, values);
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

// "name{labels} ": the beginning of a sample line.
std::string SeriesPrefix(std::string_view name, const std::vector<std::string>& labelNames,
                         const std::vector<std::string>& values, std::string_view extraName = {},
                         std::string_view extraValue = {}) {
  std::string out;
  AppendSeries(out, name, labelNames, values, extraName, extraValue);
  out += ' ';
  return out;
}

void AppendUnsigned(std::string& out, uint64_t v) {
  // The largest uint64_t, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out
  // of room and its error code needs no check. It writes no terminator; the returned pointer marks
  // the end.
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// NaN and the infinities are spelled out because fmt would write "nan" and "inf". 3.0 becomes "3"
// and 0.25 stays "0.25"; negative zero passes through the integer branch and loses its sign.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Integers up to 2^53 are exact in a double: written without exponent.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// Sixteen strictly increasing bounds, as Histogram demands, which make seventeen buckets with
// +Inf.
std::vector<double> LatencyBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// The array is sized from bounds_, not from the parameter, which has been moved from by then. This
// relies on bounds_ being declared before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // Written as i + 1 < size so that an empty list, which leaves just the +Inf bucket, does not
  // wrap around. The negated comparison also refuses equal neighbours and a NaN in a pair.
  for (size_t i = 0; i + 1 < bounds_.size(); ++i) {
    if (!(bounds_[i] < bounds_[i + 1])) Misuse("histogram bounds must increase");
  }
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// With bounds {1, 5}, 1 goes to bucket 0, 1.2 to bucket 1 and 9 to bucket 2, the +Inf one. Bucket
// and sum are separate atomics, so a reader in between may see the one without the other.
void Histogram::Observe(double v) {
  // The first bucket whose upper bound holds v ("le" is inclusive).
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::BucketCounts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labelNames_(std::move(labelNames)) {
  // From here on the members are read, since the parameters have been moved from.
  if (!ValidMetricName(name_)) Misuse("invalid metric name \"" + name_ + "\"");
  for (const std::string& l : labelNames_) {
    // A histogram's bucket lines get their own "le" label, which a family label of that name would
    // duplicate.
    if (!ValidLabelName(l) || (type_ == Type::kHistogram && l == "le")) {
      Misuse("invalid label name \"" + l + "\" in " + name_);
    }
  }
  // Built once, as name, help and type never change.
  head_ = "# HELP " + name_ + " " + EscapeHelp(help_) + "\n# TYPE " + name_ + " " + FamilyTypeName(type_) + "\n";
}

// A family without children or samples still shows its two head lines.
void Family::Render(std::string& out) const {
  out += head_;
  RenderSamples(out);
}

template <typename T>
T& ChildFamily<T>::With(const std::vector<std::string>& values) {
  // Label names are constant, so this needs no lock. The check also lets the prefixes below assume
  // one value per name.
  if (values.size() != LabelNames().size()) Misuse("wrong number of label values for " + Name());
  MutexLock lock(&mu_);
  auto it = children_.find(values);
  if (it != children_.end()) return *it->second.metric;
  Child child;
  if constexpr (std::is_same_v<T, Histogram>) {
    // Each child gets its own copy of the bounds, and its prefixes follow the same order:
    // RenderSamples finds them by position. Bounds {1, 5} give five entries: le="1", le="5",
    // le="+Inf", _sum, _count.
    child.metric = std::make_unique<Histogram>(bounds_);
    for (double b : bounds_) {
      child.series.push_back(SeriesPrefix(Name() + "_bucket", LabelNames(), values, "le", FormatValue(b)));
    }
    child.series.push_back(SeriesPrefix(Name() + "_bucket", LabelNames(), values, "le", "+Inf"));
    child.series.push_back(SeriesPrefix(Name() + "_sum", LabelNames(), values));
    child.series.push_back(SeriesPrefix(Name() + "_count", LabelNames(), values));
  } else {
    child.metric = std::make_unique<T>();
    child.series.push_back(SeriesPrefix(Name(), LabelNames(), values));
  }
  // Taken before the child is moved into the map. The metric lives on the heap behind a
  // unique_ptr, so moving the child does not change its address.
  T& ref = *child.metric;
  children_.emplace(values, std::move(child));
  return ref;
}

template <typename T>
void ChildFamily<T>::RenderSamples(std::string& out) const {
  // Held for the whole walk: a call of With on this family waits, while updates through references
  // already handed out go on. Children come out in the map's order, sorted by label values.
  MutexLock lock(&mu_);
  for (const auto& [values, child] : children_) {
    const T& m = *child.metric;
    if constexpr (std::is_same_v<T, Histogram>) {
      const std::vector<uint64_t> counts = m.BucketCounts();
      // Buckets are stored singly but written as running totals: counts {2, 3, 1} appear as 2, 5,
      // 6. The final total also serves as _count, so it equals the +Inf line even while
      // observations arrive.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        out += child.series[i];
        AppendUnsigned(out, cumulative);
        out += '\n';
      }
      out += child.series[counts.size()];
      out += FormatValue(m.Sum());
      out += '\n';
      out += child.series[counts.size() + 1];
      AppendUnsigned(out, cumulative);
      out += '\n';
    } else if constexpr (std::is_same_v<T, Counter>) {
      out += child.series[0];
      AppendUnsigned(out, m.Value());
      out += '\n';
    } else {
      out += child.series[0];
      out += FormatValue(m.Value());
      out += '\n';
    }
  }
}

// The bodies of With and RenderSamples are visible only here, so these instantiations are what
// other source files link against. A further child type needs its own line.
template class ChildFamily<Counter>;
template class ChildFamily<Gauge>;
template class ChildFamily<Histogram>;

// A render that has already copied the old function may still call it after this returns, so
// whatever that function refers to must outlive such a render.
void CollectedFamily::Replace(std::function<std::vector<Sample>()> collect) {
  MutexLock lock(&mu_);
  collect_ = std::move(collect);
}

void CollectedFamily::RenderSamples(std::string& out) const {
  // Copied under the lock and called outside it, so a slow collector does not block Replace. Two
  // renders at once may run the same collector concurrently.
  std::function<std::vector<Sample>()> collect;
  {
    MutexLock lock(&mu_);
    collect = collect_;
  }
  if (!collect) return;
  std::vector<Sample> samples = collect();
  for (const Sample& s : samples) AppendSample(out, Name(), LabelNames(), s.labels, s.value);
}

Family* Registry::findLocked(std::string_view name, Type type, const std::vector<std::string>& labelNames) const {
  for (const auto& f : families_) {
    if (f->Name() != name) continue;
    // Label names must match in order too: {a, b} and {b, a} count as different. The help text is
    // not compared; the first one stays.
    if (f->GetType() != type || f->LabelNames() != labelNames) {
      Misuse("metric \"" + std::string(name) + "\" asked for again with another type or other labels");
    }
    return f.get();
  }
  return nullptr;
}

template <typename F>
F& Registry::findOrAdd(std::string_view name, std::string_view help, Type type, std::vector<std::string> labelNames,
                       std::vector<double> bounds) {
  MutexLock lock(&mu_);
  if (Family* f = findLocked(name, type, labelNames)) {
    // A matching type is not enough: a collected gauge and a kept one both report kGauge but are
    // different classes.
    F* typed = dynamic_cast<F*>(f);
    if (typed == nullptr) Misuse("metric \"" + std::string(name) + "\" is collected, not kept");
    return *typed;
  }
  // Moving labelNames is left until the lookup above has finished reading it. For a family that
  // already exists, the bounds passed in are ignored and the first ones stay.
  auto made = std::make_unique<F>(std::string(name), std::string(help), type, std::move(labelNames), std::move(bounds));
  F& ref = *made;
  families_.push_back(std::move(made));
  return ref;
}

CounterFamily& Registry::Counters(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return findOrAdd<CounterFamily>(name, help, Type::kCounter, std::move(labelNames), {});
}

GaugeFamily& Registry::Gauges(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return findOrAdd<GaugeFamily>(name, help, Type::kGauge, std::move(labelNames), {});
}

HistogramFamily& Registry::Histograms(std::string_view name, std::string_view help,
                                      std::vector<std::string> labelNames, std::vector<double> bounds) {
  // Checked here, not only when a child is first made.
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (!(bounds[i] < bounds[i + 1])) Misuse("histogram bounds must increase in " + std::string(name));
  }
  return findOrAdd<HistogramFamily>(name, help, Type::kHistogram, std::move(labelNames), std::move(bounds));
}

void Registry::Collect(std::string_view name, std::string_view help, Type type, std::vector<std::string> labelNames,
                       std::function<std::vector<Sample>()> collect) {
  // A Sample carries a single number, which cannot express buckets and a sum.
  if (type == Type::kHistogram) Misuse("a collected family cannot be a histogram");
  MutexLock lock(&mu_);
  if (Family* f = findLocked(name, type, labelNames)) {
    auto* collected = dynamic_cast<CollectedFamily*>(f);
    if (collected == nullptr) Misuse("metric \"" + std::string(name) + "\" is kept, not collected");
    // Takes the family's lock inside the registry's. Keep that order: rendering never holds both,
    // and collectors run under neither.
    collected->Replace(std::move(collect));
    return;
  }
  families_.push_back(std::make_unique<CollectedFamily>(std::string(name), std::string(help), type,
                                                        std::move(labelNames), std::move(collect)));
}

void Registry::CollectGauge(std::string_view name, std::string_view help, std::function<double()> value) {
  // The wrapper itself is never empty, so the check for an empty collector does not cover value:
  // it must hold a callable function.
  Collect(name, help, Type::kGauge, {}, [value = std::move(value)] { return std::vector<Sample>{{{}, value()}}; });
}

std::string Registry::Render() const {
  // The list only grows and its families never move: render outside the
  // registry's lock, so a slow collector never holds up a registration.
  std::vector<const Family*> families;
  {
    MutexLock lock(&mu_);
    families.reserve(families_.size());
    for (const auto& f : families_) families.push_back(f.get());
  }
  std::string out;
  // Only a hint for the allocation, hence relaxed: concurrent renders may overwrite each other's
  // size without changing the text. The first call reserves 16384 + 4096 = 20480 bytes.
  out.reserve(lastSize_.load(std::memory_order_relaxed) + 4096);
  for (const Family* f : families) f->Render(out);
  lastSize_.store(out.size(), std::memory_order_relaxed);
  return out;
}

Registry& Default() {
  // Never destroyed: threads may count until the process ends.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace varnak::metrics
