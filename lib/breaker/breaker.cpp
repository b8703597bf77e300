/*
 * Rejects work at random, more often as recent outcomes get worse. Allow reads the window's sums
 * and either fails or hands out a promise, whose Accept or Reject comes back through Record into
 * the window. Reads and writes both move the window forward first, so old buckets expire without a
 * timer.
 */
#include "lib/breaker/breaker.h"

#include <algorithm>

namespace vantor::breaker {
namespace {

constexpr double kMultiplier = 1.5;  // K of the throttling rule
constexpr double kProtection = 5;    // outcomes that never cause a rejection

std::uint64_t FreshSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

double RejectProbability(std::int64_t total, std::int64_t successes) noexcept {
  // With 100 outcomes and 60 successes this is (100 - 5 - 90) / 101 = 5/101. The added 1 keeps an
  // empty window from dividing by zero.
  const double p = (static_cast<double>(total) - kProtection - kMultiplier * static_cast<double>(successes)) /
                   (static_cast<double>(total) + 1);
  return std::max(0.0, p);
}

void OutcomeWindow::Advance(std::int64_t index) noexcept {
  // Callers read the clock before locking, so an older index can arrive late; its outcome then
  // counts in the newest bucket.
  if (index <= current_) return;
  // The INT64_MIN test must come first, since subtracting that value would overflow.
  if (current_ == INT64_MIN || index - current_ >= kBuckets) {
    for (auto& bucket : buckets_) bucket = Bucket{};
    sums_ = Sums{};
  } else {
    for (std::int64_t i = current_ + 1; i <= index; ++i) {
      // Slots are reused: index 40 takes slot 0, so what index 0 counted leaves the sums before
      // the slot is cleared.
      Bucket& bucket = buckets_[i % kBuckets];
      sums_.total -= bucket.total;
      sums_.successes -= bucket.successes;
      bucket = Bucket{};
    }
  }
  current_ = index;
}

void OutcomeWindow::Add(std::chrono::steady_clock::time_point now, bool success) noexcept {
  Advance(now.time_since_epoch() / kBucketSpan);
  Bucket& bucket = buckets_[current_ % kBuckets];
  ++bucket.total;
  ++sums_.total;
  if (success) {
    ++bucket.successes;
    ++sums_.successes;
  }
}

OutcomeWindow::Sums OutcomeWindow::Sum(std::chrono::steady_clock::time_point now) noexcept {
  Advance(now.time_since_epoch() / kBucketSpan);
  return sums_;
}

void Promise::Accept() noexcept {
  // Clearing the pointer makes a second Accept or Reject do nothing.
  if (Breaker* breaker = std::exchange(breaker_, nullptr)) breaker->Record(true);
}

void Promise::Reject() noexcept {
  if (Breaker* breaker = std::exchange(breaker_, nullptr)) breaker->Record(false);
}

Breaker::Breaker(std::string name, Options options)
    : name_(std::move(name)),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      random_(options.seed != 0 ? options.seed : FreshSeed()) {}

Result<Promise> Breaker::Allow() {
  const auto now = clock_.Now();
  bool reject = false;
  {
    std::lock_guard lock(mutex_);
    const OutcomeWindow::Sums sums = window_.Sum(now);
    const double p = RejectProbability(sums.total, sums.successes);
    if (p > 0) reject = unit_(random_) < p;
  }
  if (reject) return Error(std::string(kErrBreakerOpen));
  return Promise(this);
}

void Breaker::Record(bool success) noexcept {
  const auto now = clock_.Now();
  std::lock_guard lock(mutex_);
  window_.Add(now, success);
}

Breaker& Registry::Get(std::string_view name) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = breakers_.find(name); it != breakers_.end()) return *it->second;
  }
  std::unique_lock lock(mutex_);
  // Another thread may have created the breaker between the two locks.
  if (auto it = breakers_.find(name); it != breakers_.end()) return *it->second;
  auto created = std::make_unique<Breaker>(std::string(name), options_);
  // The reference is to the heap object, so moving its owner into the map leaves it valid.
  Breaker& breaker = *created;
  breakers_.emplace(std::string(name), std::move(created));
  return breaker;
}

}  // namespace vantor::breaker
