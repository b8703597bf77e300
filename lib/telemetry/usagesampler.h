// The process's resource usage: the CPU figure read by load shedding, and the usage line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/periodicthread.h"

namespace vantor::telemetry {

// The next CPU figure: previous × 0.95 + sample × 0.05, truncated.
std::int64_t NextCpuFigure(std::int64_t previous, std::int64_t sample) noexcept;

// Measures the process's CPU use between two calls, in thousandths of its capacity
// (0..1000). The first call measures from construction.
class CpuMeter final {
 public:
  CpuMeter();
  std::int64_t Sample();
  // Reads the capacity again (control-group quotas may change while running).
  void RefreshCapacity();

 private:
  double capacity_;
  std::chrono::steady_clock::time_point last_wall_;
  std::chrono::nanoseconds last_cpu_;
};

// The usage line: "CPU: %dm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=0".
// Alloc is the bytes in use, TotalAlloc the bytes allocated since start, Sys the bytes the
// process holds from the system.
std::string UsageLine(std::int64_t cpu, std::uint64_t alloc, std::uint64_t total_alloc, std::uint64_t sys);

struct UsageSamplerOptions {
  std::chrono::nanoseconds update_interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds line_interval = std::chrono::minutes(1);
  // The current CPU sample in thousandths; empty measures the process (CpuMeter).
  std::function<std::int64_t()> sample;
  // The schedule of updates and lines; the real clock when null. Must outlive the sampler.
  const Clock* clock = nullptr;
};

// Updates a CPU figure every update interval (through the safe-run operation, so a fault
// loses one update only) and writes the usage line as a stat entry every line interval.
// Runs on a background thread until destroyed. The gateway's sampler, made first thing
// at start-up, gives the process's CPU figure: its recent CPU use in thousandths of the
// CPU capacity it may use (its affinity cores, or its control group's quota when that is
// smaller), so 900 means 90% busy on any machine; load shedding reads it.
class UsageSampler final {
 public:
  explicit UsageSampler(UsageSamplerOptions options);
  ~UsageSampler();
  UsageSampler(const UsageSampler&) = delete;
  UsageSampler& operator=(const UsageSampler&) = delete;

  // The current CPU figure of this sampler: one atomic word, cheap to read on every
  // request; 0 before the first update.
  std::int64_t Figure() const noexcept { return figure_.load(std::memory_order_relaxed); }

 private:
  bool Update();
  void WriteLine();

  UsageSamplerOptions options_;
  const Clock& clock_;
  std::unique_ptr<CpuMeter> meter_;
  std::atomic<std::int64_t> figure_{0};
  std::uint64_t last_in_use_ = 0;
  std::uint64_t total_alloc_ = 0;
  std::chrono::steady_clock::time_point next_line_;
  std::unique_ptr<PeriodicThread> thread_;  // last: stopped before the rest goes
};

}  // namespace vantor::telemetry
