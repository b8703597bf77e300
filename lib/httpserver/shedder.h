// Load shedding: turning requests away while the process is overloaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace vantor::httpserver {

// The error text of a rejection.
inline constexpr std::string_view kServiceOverloaded = "service overloaded";

class Shedder;

// Permission to serve one request. Its holder calls exactly one of Pass or Fail when the
// request ends; a promise dropped without either counts as Fail.
class ShedderPromise final {
 public:
  ShedderPromise(ShedderPromise&& other) noexcept : owner_(other.owner_), start_(other.start_) {
    other.owner_ = nullptr;
  }
  ShedderPromise& operator=(ShedderPromise&&) = delete;
  ~ShedderPromise() { Fail(); }

  // The request was served: its response time counts towards the shedder's window.
  void Pass() noexcept;
  // The request failed: it only leaves the in-flight count.
  void Fail() noexcept;

 private:
  friend class Shedder;
  ShedderPromise(Shedder* owner, SteadyClock::time_point start) noexcept : owner_(owner), start_(start) {}

  Shedder* owner_;
  SteadyClock::time_point start_;
};

class Shedder {
 public:
  virtual ~Shedder() = default;

  // A promise for one request, or the error "service overloaded". A rejection first
  // writes the error entry "dropreq, cpu: ..., ..." with the position `caller`.
  virtual Result<ShedderPromise> Allow(std::source_location caller = std::source_location::current()) = 0;

 protected:
  ShedderPromise MakePromise(SteadyClock::time_point start) noexcept { return ShedderPromise(this, start); }

 private:
  friend class ShedderPromise;
  // Ends one request that was allowed at `start`; `served` tells Pass from Fail.
  virtual void Finish(SteadyClock::time_point start, bool served) noexcept = 0;
};

// The process's current CPU figure in thousandths of its capacity (see UsageSampler).
using CpuFigure = std::function<std::int64_t()>;

// Tuning and sources of the adaptive shedder.
struct AdaptiveShedderOptions {
  // CPU threshold in thousandths of the capacity; the CPU condition holds at or above it.
  std::int64_t cpu_threshold = 900;
  // The window of passed requests and response times, as `buckets` equal slices.
  std::chrono::milliseconds window{5000};
  int buckets = 50;
  // The current CPU figure; empty reads 0 (never overloaded by CPU).
  CpuFigure cpu;
  // The clock (its steady time); the real clock when null. Must outlive the shedder.
  const Clock* clock = nullptr;
};

// What the shedder knew when it decided; the figures of the "dropreq" entry.
struct ShedderFigures {
  std::int64_t cpu = 0;
  std::int64_t max_pass = 0;    // most requests passed in one bucket of the window
  double min_rt_ms = 0;         // lowest average response time of a bucket, ms
  bool hot = false;             // a rejection happened less than one second ago
  std::int64_t flying = 0;      // requests in flight
  double avg_flying = 0;        // moving average of the requests in flight
  std::int64_t max_flight = 0;  // requests the best throughput and response time can carry
};

// Rejects requests only while overloaded (the CPU figure at or above the threshold, or a
// rejection less than a second ago), and then only when both the requests in flight and
// their moving average exceed what the best recent throughput at the lowest recent
// response time can carry. Thread-safe; Allow takes no lock unless overloaded.
class AdaptiveShedder final : public Shedder {
 public:
  explicit AdaptiveShedder(AdaptiveShedderOptions options);

  Result<ShedderPromise> Allow(std::source_location caller = std::source_location::current()) override;

  // The current figures (for tests and diagnostics).
  ShedderFigures Figures();
  // The CPU threshold in thousandths.
  std::int64_t Threshold() const noexcept { return options_.cpu_threshold; }

 private:
  struct Bucket {
    std::int64_t index = -1;  // which slice of time this bucket holds
    std::int64_t count = 0;
    std::chrono::nanoseconds total{0};
  };

  void Finish(SteadyClock::time_point start, bool served) noexcept override;
  SteadyClock::time_point Now() const noexcept { return clock_.Now(); }
  std::int64_t Cpu() const { return options_.cpu ? options_.cpu() : 0; }
  std::int64_t BucketIndex(SteadyClock::time_point t) const;
  bool Hot(SteadyClock::time_point now) const;
  ShedderFigures FiguresLocked(SteadyClock::time_point now, std::int64_t cpu);

  const AdaptiveShedderOptions options_;
  const Clock& clock_;
  const std::chrono::nanoseconds bucket_span_;
  const SteadyClock::time_point origin_;
  std::atomic<std::int64_t> flying_{0};
  // Nanoseconds since origin_ of the last rejection, or a value far in the past.
  std::atomic<std::int64_t> last_drop_ns_;
  std::mutex mutex_;  // guards buckets_ and avg_flying_
  std::vector<Bucket> buckets_;
  double avg_flying_ = 0;
};

// Accepts every request and records nothing.
class AcceptAllShedder final : public Shedder {
 public:
  Result<ShedderPromise> Allow(std::source_location caller = std::source_location::current()) override;

 private:
  void Finish(SteadyClock::time_point, bool) noexcept override {}
};

// The server's shedders: `normal` with the threshold, `priority` with (threshold + 1000)
// / 2, both reading `cpu` on `clock` (the real clock when null). Both are absent when
// `cpu_threshold` is 0, and accept everything when shedding is switched off (`enabled`
// false: the process's Mode is not "pro").
struct Shedders {
  std::shared_ptr<Shedder> normal;
  std::shared_ptr<Shedder> priority;
};
Shedders MakeShedders(std::int64_t cpu_threshold, bool enabled, CpuFigure cpu, const Clock* clock = nullptr);

}  // namespace vantor::httpserver
