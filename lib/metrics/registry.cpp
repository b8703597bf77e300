/*
 * Checks and stores collectors, gathers their families in name order, and does the arithmetic of
 * counters and histograms. Register validates what a collector describes and then claims its
 * family names under the registry's lock; Gather copies the collector list under that lock and
 * lets the collectors append their families after releasing it. When a family is collected,
 * SetLabels and the child's Snapshot fill a sample per child, and SortMetrics then orders them.
 * Values change through relaxed atomics, so a scrape that runs beside updates sees recent figures,
 * not one common instant.
 */
#include "lib/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vantor::metrics {
namespace {

bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }

// Metric names may hold colons, label names may not.
bool ValidName(std::string_view name, bool colon) {
  // The empty test has to come first, since front() on an empty view is undefined.
  if (name.empty() || !IsNameStart(name.front(), colon)) return false;
  return std::all_of(name.begin(), name.end(), [colon](char c) { return IsNameChar(c, colon); });
}

// Returns an empty Error when the description is acceptable; Register tests the result as a
// condition and stops at the first one that is set.
Error CheckDesc(const FamilyDesc& desc) {
  if (!ValidName(desc.name, true)) return Error("invalid metric name \"" + desc.name + "\"");
  for (const std::string& label : desc.label_names) {
    // Prometheus keeps label names that begin with two underscores for its internal use.
    if (!ValidName(label, false) || label.starts_with("__"))
      return Error("invalid label name \"" + label + "\" in " + desc.name);
    // The text format puts each bucket's upper bound in a label named "le", so a histogram's own
    // label of that name would collide with it.
    if (desc.type == MetricType::kHistogram && label == "le")
      return Error("the label name \"le\" is reserved in histogram " + desc.name);
  }
  // Sorting brings duplicates next to each other. It is done on a copy because label values are
  // matched to names by position, so the declared order must stay.
  std::vector<std::string> sorted = desc.label_names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return Error("duplicate label name in " + desc.name);
  return Error();
}

}  // namespace

void Counter::Add(double delta) noexcept {
  // Written as a negated comparison so that NaN, for which every ordering test is false, is turned
  // away along with negative values.
  if (!(delta >= 0)) return;
  // The limit lies below 2^53, where a double still holds each whole number exactly and the cast
  // cannot overflow. 3.0 goes to whole_; 2.5 goes to fraction_ undivided, as do infinity and
  // larger whole numbers.
  if (delta == std::floor(delta) && delta < 9.0e15) {
    whole_.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
  } else {
    fraction_.Add(delta);
  }
}

double Counter::Value() const noexcept {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) + fraction_.Load();
}

Histogram::Histogram(const Options& options)
    : bounds_(options.buckets),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(options.buckets.size() + 1)) {}

// Raises a single slot; Snapshot does the accumulating. With bounds 5, 10, 25 a value of 10 goes
// to slot 1, and 25.1 goes to slot 3, the extra one past the bounds. The slot and the sum are two
// separate updates, so a scrape between them sees the count without the sum.
void Histogram::Observe(double value) noexcept {
  // Few bounds: a forward scan beats a binary search. NaN lands above every bound.
  std::size_t i = 0;
  while (i < bounds_.size() && !(value <= bounds_[i])) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(value);
}

// Turns the per-slot counts into running totals: slots 2, 0, 3 and 1 above the last bound give
// buckets 2, 2, 5 and a count of 6.
void Histogram::Snapshot(MetricSample& out) const {
  out.buckets.resize(bounds_.size());
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.buckets[i] = BucketCount{bounds_[i], cumulative};
  }
  out.count = cumulative + counts_[bounds_.size()].load(std::memory_order_relaxed);
  out.sum = sum_.Load();
}

namespace detail {

void ThrowLabelCount(const std::string& family, std::size_t want, std::size_t got) {
  throw std::invalid_argument("metric " + family + " has " + std::to_string(want) + " labels, got " +
                              std::to_string(got) + " values");
}

void ThrowRefused(const Error& error) { throw std::invalid_argument(error.message()); }

// Pairs names and values by index before sorting, so both must be in declaration order and of
// equal length; WithValues has checked the length when the child was made.
void SetLabels(MetricSample& out, const std::vector<std::string>& names,
               const std::vector<std::string>& values) {
  out.labels.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.labels.push_back(LabelPair{names[i], values[i]});
  std::sort(out.labels.begin(), out.labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
}

// Compares values label by label in name order, which can differ from the order of the family's
// map. For labels declared as path, code, the map goes by path first, but the samples end up
// ordered by code first. Values compare as strings, so "10" comes before "9".
void SortMetrics(std::vector<MetricSample>& metrics) {
  std::sort(metrics.begin(), metrics.end(), [](const MetricSample& a, const MetricSample& b) {
    for (std::size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
      if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
    }
    return a.labels.size() < b.labels.size();
  });
}

}  // namespace detail

// Takes a collector whole or not at all: every description is checked and every name compared
// before names_ or collectors_ changes, so a refusal leaves the registry as it was.
Error Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return Error("no collector");
  std::vector<FamilyDesc> descs = collector->Describe();
  for (const FamilyDesc& desc : descs)
    if (Error e = CheckDesc(desc)) return e;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < descs.size(); ++i) {
    const std::string& name = descs[i].name;
    // Looks for the name among the registered families first, then among the earlier descriptions
    // of this same collector, which are not in names_ yet.
    bool twice = std::find(names_.begin(), names_.end(), name) != names_.end();
    for (std::size_t j = 0; j < i && !twice; ++j) twice = descs[j].name == name;
    if (twice) return Error("a family named " + name + " is already registered");
  }
  for (const FamilyDesc& desc : descs) names_.push_back(desc.name);
  collectors_.push_back(std::move(collector));
  return Error();
}

std::vector<FamilySnapshot> Registry::Gather() const {
  // The copied pointers keep the collectors alive while Collect runs without the registry's lock,
  // so a slow collector does not hold up Register or another scrape.
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mutex_);
    collectors = collectors_;
  }
  std::vector<FamilySnapshot> families;
  for (const auto& collector : collectors) collector->Collect(families);
  std::sort(families.begin(), families.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  return families;
}

}  // namespace vantor::metrics
