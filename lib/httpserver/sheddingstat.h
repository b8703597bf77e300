// Counters of the shedding stages and their periodic statistics entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/periodicthread.h"

namespace vantor::httpserver {

// Between two entries of the gateway's shedding statistics.
inline constexpr std::chrono::seconds kSheddingStatInterval{60};

// One period of the shedding counters.
struct SheddingCounts {
  std::int64_t total = 0;  // requests that reached a shedding stage
  std::int64_t pass = 0;   // requests let through whose final status was not 503
  std::int64_t drop = 0;   // requests the shedder rejected
};

// Shedding counters updated atomically by the stages. Once Start has been called, every
// `interval` a background thread takes and resets each counter in one step and writes the
// stat entry "(api) shedding_stat [1m], cpu: 0, total: 3, pass: 3, drop: 0" (with
// "shedding_stat_drop" when something was dropped). Destroying the object stops the
// thread. The gateway has one, named "api", reporting every 60 seconds from the first
// shedding stage.
class SheddingStat final {
 public:
  // `cpu` reads the CPU figure (empty: 0); `clock` must outlive the object.
  SheddingStat(std::string name, std::chrono::nanoseconds interval, std::function<std::int64_t()> cpu = {},
               const Clock& clock = RealClock());
  SheddingStat(const SheddingStat&) = delete;
  SheddingStat& operator=(const SheddingStat&) = delete;

  // Starts the reports, the first one `interval` from now; later calls do nothing.
  void Start();

  void IncrementTotal() noexcept { total_.fetch_add(1, std::memory_order_relaxed); }
  void IncrementPass() noexcept { pass_.fetch_add(1, std::memory_order_relaxed); }
  void IncrementDrop() noexcept { drop_.fetch_add(1, std::memory_order_relaxed); }

  // The counts since the last call (or creation), each reset to 0 in one step.
  SheddingCounts TakeCounts() noexcept;

 private:
  bool Report();

  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const std::function<std::int64_t()> cpu_;
  const Clock& clock_;
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> pass_{0};
  std::atomic<std::int64_t> drop_{0};
  std::once_flag started_;
  std::unique_ptr<PeriodicThread> reporter_;  // last: stopped before the counters go
};

}  // namespace vantor::httpserver
