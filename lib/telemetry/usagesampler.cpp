/*
 * Turns process CPU time and memory readings into a smoothed CPU figure and a periodic usage line.
 * A background thread calls Update, which takes a sample, blends it into the figure, and writes
 * the line when one is due. Other threads read only the atomic figure; the memory counters and the
 * line's due time belong to the updating thread once it has started.
 */
#include "lib/telemetry/usagesampler.h"

#include <algorithm>

#include "lib/base/print.h"
#include "lib/base/procstat.h"
#include "lib/logging/logging.h"

namespace vantor::telemetry {
namespace {

float Mebibytes(std::uint64_t bytes) { return static_cast<float>(bytes) / 1024.0f / 1024.0f; }

}  // namespace

// Truncation also sets where a steady input settles: constant samples of 1000 bring the figure
// from 0 up to 981, since 981 × 0.95 + 50 is 981.95.
std::int64_t NextCpuFigure(std::int64_t previous, std::int64_t sample) noexcept {
  return static_cast<std::int64_t>(static_cast<double>(previous) * 0.95 + static_cast<double>(sample) * 0.05);
}

CpuMeter::CpuMeter()
    : capacity_(CpuCapacity()), last_wall_(std::chrono::steady_clock::now()), last_cpu_(ProcessCpuTime()) {}

void CpuMeter::RefreshCapacity() { capacity_ = CpuCapacity(); }

std::int64_t CpuMeter::Sample() {
  auto wall = std::chrono::steady_clock::now();
  auto cpu = ProcessCpuTime();
  auto wall_span = std::chrono::duration<double>(wall - last_wall_).count();
  auto cpu_span = std::chrono::duration<double>(cpu - last_cpu_).count();
  // The new readings are kept even when 0 is returned below, so the next span starts here.
  last_wall_ = wall;
  last_cpu_ = cpu;
  if (wall_span <= 0 || capacity_ <= 0) return 0;
  // For example, 50ms of CPU time in 250ms on a capacity of 2 gives 0.05 / 0.5 × 1000 = 100.
  double thousandths = cpu_span / (wall_span * capacity_) * 1000.0;
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(thousandths), 0, 1000);
}

std::string UsageLine(std::int64_t cpu, std::uint64_t alloc, std::uint64_t total_alloc, std::uint64_t sys) {
  return Sprintf("CPU: %dm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=%d", cpu,
                 Mebibytes(alloc), Mebibytes(total_alloc), Mebibytes(sys), 0);
}

UsageSampler::UsageSampler(UsageSamplerOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : RealClock()) {
  if (!options_.sample) meter_ = std::make_unique<CpuMeter>();
  last_in_use_ = ReadMemoryFigures().in_use;
  total_alloc_ = last_in_use_;
  next_line_ = clock_.Now() + options_.line_interval;
  // Started last, because Update uses everything set above.
  thread_ = std::make_unique<PeriodicThread>(
      options_.update_interval, [this] { return Update(); }, clock_);
}

UsageSampler::~UsageSampler() { thread_.reset(); }

bool UsageSampler::Update() {
  logging::RunSafe([this] {
    std::int64_t sample = options_.sample ? options_.sample() : meter_->Sample();
    std::int64_t figure = NextCpuFigure(figure_.load(std::memory_order_relaxed), sample);
    figure_.store(figure, std::memory_order_relaxed);

    // The C allocator keeps no running total of what it handed out, so the total is the
    // sum of every rise of the in-use figure between two updates (a lower bound).
    std::uint64_t in_use = ReadMemoryFigures().in_use;
    // In-use readings of 10, 14, 12 and 13 add 4 and then 1.
    if (in_use > last_in_use_) total_alloc_ += in_use - last_in_use_;
    last_in_use_ = in_use;
  });
  if (clock_.Now() >= next_line_) {
    // Counted from the due time, not from now, so late updates do not shift the schedule.
    next_line_ += options_.line_interval;
    logging::RunSafe([this] { WriteLine(); });
    if (meter_) logging::RunSafe([this] { meter_->RefreshCapacity(); });
  }
  return true;
}

void UsageSampler::WriteLine() {
  MemoryFigures memory = ReadMemoryFigures();
  // The memory is read afresh here and may exceed the total from the last update; the maximum
  // keeps TotalAlloc from falling below Alloc.
  logging::Statf("%s",
                 UsageLine(Figure(), memory.in_use, std::max(total_alloc_, memory.in_use), memory.resident));
}

}  // namespace vantor::telemetry
