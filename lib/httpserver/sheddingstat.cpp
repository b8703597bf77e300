/*
 * Collects shedding counts and logs them periodically from a background thread that Start creates
 * once. The stages add to the atomics while Report drains them, without a lock.
 */
#include "lib/httpserver/sheddingstat.h"

#include "lib/logging/logging.h"

namespace vantor::httpserver {

SheddingStat::SheddingStat(std::string name, std::chrono::nanoseconds interval,
                           std::function<std::int64_t()> cpu, const Clock& clock)
    : name_(std::move(name)), interval_(interval), cpu_(std::move(cpu)), clock_(clock) {}

void SheddingStat::Start() {
  std::call_once(started_, [this] {
    reporter_ = std::make_unique<PeriodicThread>(
        interval_, [this] { return Report(); }, clock_);
  });
}

// Exchange reads and clears in one step, so no increment is lost. The three are taken one after
// another, so a request in progress may have its total in one period and its pass in the next.
SheddingCounts SheddingStat::TakeCounts() noexcept {
  SheddingCounts counts;
  counts.total = total_.exchange(0, std::memory_order_relaxed);
  counts.pass = pass_.exchange(0, std::memory_order_relaxed);
  counts.drop = drop_.exchange(0, std::memory_order_relaxed);
  return counts;
}

bool SheddingStat::Report() {
  logging::RunSafe([this] {
    SheddingCounts counts = TakeCounts();
    const std::int64_t cpu = cpu_ ? cpu_() : 0;
    // The "[1m]" is fixed text, whatever interval_ is.
    logging::Statf("(%s) %s [1m], cpu: %d, total: %d, pass: %d, drop: %d", name_,
                   counts.drop == 0 ? "shedding_stat" : "shedding_stat_drop", cpu, counts.total, counts.pass,
                   counts.drop);
  });
  return true;
}

}  // namespace vantor::httpserver
