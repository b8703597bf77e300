#include "lib/httpserver/sheddingstat.h"

#include "lib/logging/logging.h"
#include "lib/telemetry/usagesampler.h"

namespace vantor::httpserver {

SheddingStat::SheddingStat(std::string name, std::chrono::nanoseconds interval,
                           std::function<std::int64_t()> cpu)
    : name_(std::move(name)), cpu_(std::move(cpu)) {
  reporter_ = std::make_unique<PeriodicThread>(interval, [this] { return Report(); });
}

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
    std::int64_t cpu = cpu_ ? cpu_() : telemetry::CpuUsage();
    logging::Statf("(%s) %s [1m], cpu: %d, total: %d, pass: %d, drop: %d", name_,
                   counts.drop == 0 ? "shedding_stat" : "shedding_stat_drop", cpu, counts.total, counts.pass,
                   counts.drop);
  });
  return true;
}

SheddingStat& SheddingStat::Api() {
  static SheddingStat* const api = new SheddingStat("api", std::chrono::seconds(60));
  return *api;
}

}  // namespace vantor::httpserver
