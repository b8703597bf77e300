// Counters of the shedding stages and their periodic statistics entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/periodicthread.h"

namespace vantor::httpserver {

// One period of the shedding counters.
struct SheddingCounts {
  std::int64_t total = 0;  // requests that reached a shedding stage
  std::int64_t pass = 0;   // requests let through whose final status was not 503
  std::int64_t drop = 0;   // requests the shedder rejected
};

// Shedding counters updated atomically by the stages. Every `interval` after creation a
// background thread takes and resets each counter in one step and writes the stat entry
// "(api) shedding_stat [1m], cpu: 0, total: 3, pass: 3, drop: 0" (with "shedding_stat_drop"
// when something was dropped). Destroying the object stops the thread.
class SheddingStat final {
 public:
  // `cpu` reads the CPU figure; empty reads the process's figure.
  SheddingStat(std::string name, std::chrono::nanoseconds interval, std::function<std::int64_t()> cpu = {});
  SheddingStat(const SheddingStat&) = delete;
  SheddingStat& operator=(const SheddingStat&) = delete;

  void IncrementTotal() noexcept { total_.fetch_add(1, std::memory_order_relaxed); }
  void IncrementPass() noexcept { pass_.fetch_add(1, std::memory_order_relaxed); }
  void IncrementDrop() noexcept { drop_.fetch_add(1, std::memory_order_relaxed); }

  // The counts since the last call (or creation), each reset to 0 in one step.
  SheddingCounts TakeCounts() noexcept;

  // The process's statistics named "api", reporting every 60 seconds from the first call.
  // Never destroyed.
  static SheddingStat& Api();

 private:
  bool Report();

  const std::string name_;
  const std::function<std::int64_t()> cpu_;
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> pass_{0};
  std::atomic<std::int64_t> drop_{0};
  std::unique_ptr<PeriodicThread> reporter_;  // last: stopped before the counters go
};

}  // namespace vantor::httpserver
