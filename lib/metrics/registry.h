// A metrics registry: counter, gauge and histogram families with labels, collectors
// that produce families when scraped, and the snapshot the exposition formats write.
//
// A family holds one child per combination of label values. Children are made on first
// use under the family's lock and never removed, so a reference to a child stays valid
// as long as its family: hot paths resolve their child once and afterwards update it
// with atomic operations only (no lock, no lookup, no allocation). A scrape reads the
// children under the family's lock while updates go on.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantor::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// ---- What a scrape sees ----------------------------------------------------------------

struct LabelPair {
  std::string name;
  std::string value;
};

struct BucketCount {
  double upper_bound = 0;        // inclusive
  std::uint64_t cumulative = 0;  // observations at or below the bound
};

// One series of a family (one label combination) at scrape time.
struct MetricSample {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counters and gauges
  // Histograms: the finite buckets in ascending order (the +Inf bucket is `count`).
  std::vector<BucketCount> buckets;
  std::uint64_t count = 0;
  double sum = 0;
};

// One family at scrape time; `metrics` sorted by their label values.
struct FamilySnapshot {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<MetricSample> metrics;
};

// What a collector declares it writes: checked once when it is registered.
struct FamilyDesc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> label_names;
};

// Produces families when the registry is gathered. Collect runs on the scraping thread,
// possibly on several at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<FamilyDesc> Describe() const = 0;
  // Appends the families that have at least one series now.
  virtual void Collect(std::vector<FamilySnapshot>& out) const = 0;
};

// ---- Children --------------------------------------------------------------------------

// A double updated with atomic compare-and-swap on its bits.
class AtomicDouble final {
 public:
  void Add(double delta) noexcept {
    std::uint64_t old_bits = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old_bits,
                                        std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_bits) + delta),
                                        std::memory_order_relaxed)) {
    }
  }
  void Store(double value) noexcept {
    bits_.store(std::bit_cast<std::uint64_t>(value), std::memory_order_relaxed);
  }
  double Load() const noexcept { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint64_t> bits_{0};  // the bits of 0.0
};

// A value that only goes up. Whole increments are one atomic add.
class Counter final {
 public:
  struct Options {};
  static constexpr MetricType kType = MetricType::kCounter;
  explicit Counter(const Options&) noexcept {}

  void Inc() noexcept { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Adds `delta`; a negative or NaN delta is ignored (a counter never goes down).
  void Add(double delta) noexcept;
  double Value() const noexcept;
  void Snapshot(MetricSample& out) const { out.value = Value(); }

 private:
  std::atomic<std::uint64_t> whole_{0};
  AtomicDouble fraction_;
};

// A value that goes up and down.
class Gauge final {
 public:
  struct Options {};
  static constexpr MetricType kType = MetricType::kGauge;
  explicit Gauge(const Options&) noexcept {}

  void Set(double value) noexcept { value_.Store(value); }
  void Add(double delta) noexcept { value_.Add(delta); }
  void Inc() noexcept { Add(1); }
  void Dec() noexcept { Add(-1); }
  double Value() const noexcept { return value_.Load(); }
  void Snapshot(MetricSample& out) const { out.value = Value(); }

 private:
  AtomicDouble value_;
};

// Counts observations into buckets by upper bound (inclusive) and keeps their sum. The
// count is the sum of the bucket counts, so a scrape never sees a count that disagrees
// with its buckets.
class Histogram final {
 public:
  struct Options {
    std::vector<double> buckets;  // upper bounds, strictly ascending, finite
  };
  static constexpr MetricType kType = MetricType::kHistogram;
  // `options` must outlive the histogram (the family keeps them).
  explicit Histogram(const Options& options);

  void Observe(double value) noexcept;
  void Snapshot(MetricSample& out) const;

 private:
  std::span<const double> bounds_;
  // One count per bound, then the count above every bound.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  AtomicDouble sum_;
};

// ---- Families --------------------------------------------------------------------------

// A named family of children of one kind, one per combination of label values.
template <typename Child>
class Family final : public Collector {
 public:
  // Names are checked when the family is registered (Registry::Register).
  Family(std::string name, std::string help, std::vector<std::string> label_names,
         typename Child::Options options = {})
      : desc_{std::move(name), std::move(help), Child::kType, std::move(label_names)},
        options_(std::move(options)) {}

  const std::string& Name() const noexcept { return desc_.name; }

  // The child of `values` (one per label name, in the order of the names), made on first
  // use; it lives as long as the family. Takes the family's lock: resolve once, keep the
  // reference. Throws std::invalid_argument when the number of values is wrong.
  Child& With(std::initializer_list<std::string_view> values) {
    return WithValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Child& WithValues(std::span<const std::string_view> values);

  std::vector<FamilyDesc> Describe() const override { return {desc_}; }
  void Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  FamilyDesc desc_;
  typename Child::Options options_;
  mutable std::mutex mutex_;  // guards children_ (not the children's values)
  std::map<std::vector<std::string>, std::unique_ptr<Child>, std::less<>> children_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

namespace detail {
[[noreturn]] void ThrowLabelCount(const std::string& family, std::size_t want, std::size_t got);
// Fills `out` with the labels of one child, sorted by name, and sorts a family's metrics.
void SetLabels(MetricSample& out, const std::vector<std::string>& names,
               const std::vector<std::string>& values);
void SortMetrics(std::vector<MetricSample>& metrics);
}  // namespace detail

template <typename Child>
Child& Family<Child>::WithValues(std::span<const std::string_view> values) {
  if (values.size() != desc_.label_names.size())
    detail::ThrowLabelCount(desc_.name, desc_.label_names.size(), values.size());
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lock(mutex_);
  auto [it, added] = children_.try_emplace(std::move(key));
  if (added) it->second = std::make_unique<Child>(options_);
  return *it->second;
}

template <typename Child>
void Family<Child>::Collect(std::vector<FamilySnapshot>& out) const {
  FamilySnapshot family{desc_.name, desc_.help, desc_.type, {}};
  {
    std::lock_guard lock(mutex_);
    if (children_.empty()) return;
    family.metrics.reserve(children_.size());
    for (const auto& [values, child] : children_) {
      MetricSample& sample = family.metrics.emplace_back();
      detail::SetLabels(sample, desc_.label_names, values);
      child->Snapshot(sample);
    }
  }
  detail::SortMetrics(family.metrics);
  out.push_back(std::move(family));
}

// ---- Registry --------------------------------------------------------------------------

class Registry final {
 public:
  // Adds `collector`. Refused, with the reason, when a family name or label name is not
  // valid, a histogram has a label "le", or a family of that name is already registered.
  Error Register(std::shared_ptr<const Collector> collector);

  // Every registered family that has at least one series, sorted by name.
  std::vector<FamilySnapshot> Gather() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::vector<std::string> names_;
};

// Makes a family, registers it in `registry` and returns it; throws std::invalid_argument
// when the registry refuses it (names are constants of the program, so that is a bug).
template <typename Child>
std::shared_ptr<Family<Child>> MustRegister(Registry& registry, std::string name, std::string help,
                                            std::vector<std::string> label_names,
                                            typename Child::Options options = {});

namespace detail {
[[noreturn]] void ThrowRefused(const Error& error);
}

template <typename Child>
std::shared_ptr<Family<Child>> MustRegister(Registry& registry, std::string name, std::string help,
                                            std::vector<std::string> label_names,
                                            typename Child::Options options) {
  auto family = std::make_shared<Family<Child>>(std::move(name), std::move(help), std::move(label_names),
                                                std::move(options));
  if (Error e = registry.Register(family)) detail::ThrowRefused(e);
  return family;
}

}  // namespace vantor::metrics
