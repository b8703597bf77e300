/*
 * Admits or refuses requests from the CPU figure, the requests in flight and recent response
 * times. An admission by the adaptive shedder raises flying_ and hands out a promise; resolving
 * the promise leads to Finish, which lowers flying_, updates the moving average and, for a served
 * request, fills the bucket of the finishing moment. FiguresLocked turns those buckets into the
 * limit that Allow compares the load with.
 */
#include "lib/httpserver/shedder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "lib/logging/logging.h"

namespace vantor::httpserver {
namespace {

constexpr std::chrono::seconds kCoolOff{1};
// Weight of the newest in-flight count in its moving average.
constexpr double kFlyingWeight = 0.1;
// Stands for "no rejection yet": far enough back that it is never within the cool-off.
constexpr std::int64_t kNeverDropped = std::numeric_limits<std::int64_t>::min() / 2;

}  // namespace

// Clearing owner_ first makes the promise one-shot: the Fail in the destructor then does nothing
// after a Pass. The owner is a raw pointer, so the shedder must outlive its promises.
void ShedderPromise::Pass() noexcept {
  if (owner_ == nullptr) return;
  Shedder* owner = std::exchange(owner_, nullptr);
  owner->Finish(start_, true);
}

void ShedderPromise::Fail() noexcept {
  if (owner_ == nullptr) return;
  Shedder* owner = std::exchange(owner_, nullptr);
  owner->Finish(start_, false);
}

// Members initialise in declaration order, which this relies on: clock_ reads options_, and
// origin_ calls Now() through clock_. The lower bounds of one bucket and one nanosecond keep the
// divisions here and in BucketIndex from dividing by zero.
AdaptiveShedder::AdaptiveShedder(AdaptiveShedderOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      bucket_span_(std::max<std::chrono::nanoseconds>(options_.window / std::max(options_.buckets, 1),
                                                      std::chrono::nanoseconds(1))),
      origin_(Now()),
      last_drop_ns_(kNeverDropped),
      buckets_(static_cast<std::size_t>(std::max(options_.buckets, 1))) {}

// With 100 ms buckets, a moment 250 ms after origin_ falls in bucket 2.
std::int64_t AdaptiveShedder::BucketIndex(SteadyClock::time_point t) const {
  return (t - origin_) / bucket_span_;
}

bool AdaptiveShedder::Hot(SteadyClock::time_point now) const {
  // kNeverDropped is half the minimum so that subtracting it here cannot overflow.
  std::int64_t since_origin = std::chrono::nanoseconds(now - origin_).count();
  return since_origin - last_drop_ns_.load(std::memory_order_relaxed) <
         std::chrono::nanoseconds(kCoolOff).count();
}

// The caller holds mutex_, because this reads buckets_ and avg_flying_.
ShedderFigures AdaptiveShedder::FiguresLocked(SteadyClock::time_point now, std::int64_t cpu) {
  ShedderFigures figures;
  figures.cpu = cpu;
  figures.hot = Hot(now);
  figures.flying = flying_.load(std::memory_order_relaxed);
  figures.avg_flying = avg_flying_;

  // Only complete buckets of the window count; the current one is still filling.
  const std::int64_t current = BucketIndex(now);
  const auto size = static_cast<std::int64_t>(buckets_.size());
  std::int64_t max_pass = 0;
  double min_rt_ms = std::numeric_limits<double>::infinity();
  for (const Bucket& b : buckets_) {
    // Slots are reused only when a request is served, so after a quiet spell they can hold slices
    // older than the window; the index check drops those. Slots not yet used have a count of 0.
    if (b.index >= current || b.index < current - size || b.count == 0) continue;
    max_pass = std::max(max_pass, b.count);
    double rt_ms = std::chrono::duration<double, std::milli>(b.total).count() / static_cast<double>(b.count);
    min_rt_ms = std::min(min_rt_ms, rt_ms);
  }
  figures.max_pass = std::max<std::int64_t>(max_pass, 1);
  // Without data the figures are 1 pass and 1000 ms, which at 10 buckets per second gives a limit
  // of 10 rather than refusing nearly everything.
  figures.min_rt_ms = std::isinf(min_rt_ms) ? 1000.0 : min_rt_ms;

  const double buckets_per_second =
      std::chrono::duration<double>(std::chrono::seconds(1)) / std::chrono::duration<double>(bucket_span_);
  // Throughput per second times response time in seconds gives the requests in flight: 20 passes
  // per 100 ms bucket at 50 ms is 20 * 10 * 50 / 1000 = 10.
  const double carried =
      static_cast<double>(figures.max_pass) * buckets_per_second * figures.min_rt_ms / 1000.0;
  figures.max_flight = std::max<std::int64_t>(1, std::llround(carried));
  return figures;
}

ShedderFigures AdaptiveShedder::Figures() {
  auto now = Now();
  const std::int64_t cpu = Cpu();
  std::lock_guard lock(mutex_);
  return FiguresLocked(now, cpu);
}

Result<ShedderPromise> AdaptiveShedder::Allow(std::source_location caller) {
  const auto now = Now();
  const std::int64_t cpu = Cpu();
  // A recent rejection keeps the check active after the CPU figure falls below the threshold, so
  // shedding does not flip off at once.
  if (cpu >= options_.cpu_threshold || Hot(now)) {
    ShedderFigures figures;
    {
      std::lock_guard lock(mutex_);
      figures = FiguresLocked(now, cpu);
    }
    // Both must exceed the limit, so a short burst gets through: with a limit of 10, 15 in flight
    // and an average of 9.5 is admitted.
    if (figures.flying > figures.max_flight && figures.avg_flying > static_cast<double>(figures.max_flight)) {
      last_drop_ns_.store(std::chrono::nanoseconds(now - origin_).count(), std::memory_order_relaxed);
      logging::ErrorAtf(
          caller, "dropreq, cpu: %d, maxPass: %d, minRt: %.2f, hot: %t, flying: %d, avgFlying: %.2f",
          figures.cpu, figures.max_pass, figures.min_rt_ms, figures.hot, figures.flying, figures.avg_flying);
      return Error(std::string(kServiceOverloaded));
    }
  }
  // Rejected requests return before this, so each increment is matched by the decrement in Finish.
  flying_.fetch_add(1, std::memory_order_relaxed);
  return MakePromise(now);
}

void AdaptiveShedder::Finish(SteadyClock::time_point start, bool served) noexcept {
  const auto now = Now();
  // fetch_sub returns the count before the decrement, so the average includes the request that is
  // ending.
  const std::int64_t flying = flying_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  avg_flying_ = avg_flying_ * (1 - kFlyingWeight) + static_cast<double>(flying) * kFlyingWeight;
  if (!served) return;
  const std::int64_t index = BucketIndex(now);
  // The buckets form a ring: with 50 of them, index 123 uses slot 23, and a slot still holding an
  // older slice is reset before counting.
  Bucket& bucket = buckets_[static_cast<std::size_t>(index % static_cast<std::int64_t>(buckets_.size()))];
  if (bucket.index != index) bucket = Bucket{index, 0, std::chrono::nanoseconds(0)};
  ++bucket.count;
  bucket.total += now - start;
}

Result<ShedderPromise> AcceptAllShedder::Allow(std::source_location) {
  // The start time is a dummy, as this shedder's Finish ignores it.
  return MakePromise(SteadyClock::time_point());
}

Shedders MakeShedders(std::int64_t cpu_threshold, bool enabled, CpuFigure cpu, const Clock* clock) {
  Shedders shedders;
  // Both pointers stay null here, so callers must check them before use.
  if (cpu_threshold == 0) return shedders;
  if (!enabled) {
    shedders.normal = std::make_shared<AcceptAllShedder>();
    shedders.priority = std::make_shared<AcceptAllShedder>();
    return shedders;
  }
  AdaptiveShedderOptions normal;
  normal.cpu_threshold = cpu_threshold;
  normal.cpu = cpu;
  normal.clock = clock;
  AdaptiveShedderOptions priority = normal;
  // The priority threshold lies halfway to full capacity: 900 gives 950, so priority requests are
  // shed later.
  priority.cpu_threshold = (cpu_threshold + 1000) / 2;
  shedders.normal = std::make_shared<AdaptiveShedder>(std::move(normal));
  shedders.priority = std::make_shared<AdaptiveShedder>(std::move(priority));
  return shedders;
}

}  // namespace vantor::httpserver
