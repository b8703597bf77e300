/*
 * Keeps the per-connection figures that PickTwoChoices compares. OnPick raises the in-flight count
 * and OnDone must lower it once for each pick, while OnDone also blends the result into the
 * averages that Load and Healthy read. The fields are separate relaxed atomics, so a reader may
 * combine values from different moments.
 */
#include "lib/rpcclient/p2c.h"

#include <cmath>

namespace vantor::rpcclient {
namespace {

constexpr double kDecayNanos = 10e9;  // time constant of the moving averages
constexpr std::int64_t kHealthySuccess = 500;

}  // namespace

void LoadStats::OnPick(std::int64_t now_ns) noexcept {
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  requests_.fetch_add(1, std::memory_order_relaxed);
  last_pick_ns_.store(now_ns, std::memory_order_relaxed);
}

void LoadStats::OnDone(std::int64_t now_ns, std::int64_t latency_ns, bool success) noexcept {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  const std::int64_t previous = last_done_ns_.exchange(now_ns, std::memory_order_relaxed);
  // The first completion gets a gap of 100 time constants, so its weight is practically 0 and the
  // sample replaces the start values.
  const double gap =
      previous == 0 ? kDecayNanos * 100 : static_cast<double>(std::max<std::int64_t>(now_ns - previous, 0));
  // A gap of 10 s gives the weight 0.368, so an average of 1000000 ns and a sample of 2000000 ns
  // make about 1632120 ns.
  const double weight = std::exp(-gap / kDecayNanos);
  const double lag = static_cast<double>(lag_ns_.load(std::memory_order_relaxed)) * weight +
                     static_cast<double>(std::max<std::int64_t>(latency_ns, 0)) * (1 - weight);
  lag_ns_.store(static_cast<std::int64_t>(lag), std::memory_order_relaxed);
  const double ok = static_cast<double>(success_.load(std::memory_order_relaxed)) * weight +
                    (success ? 1000.0 : 0.0) * (1 - weight);
  success_.store(static_cast<std::int64_t>(ok), std::memory_order_relaxed);
}

std::int64_t LoadStats::Load() const noexcept {
  const std::int64_t lag = lag_ns_.load(std::memory_order_relaxed);
  // With 999999 ns and 2 calls in flight this is 1000 * 3 = 3000.
  const std::int64_t load = static_cast<std::int64_t>(std::sqrt(static_cast<double>(lag) + 1) *
                                                      static_cast<double>(InFlight() + 1));
  return lag == 0 || load == 0 ? kPenalty : load;
}

bool LoadStats::Healthy() const noexcept {
  return success_.load(std::memory_order_relaxed) > kHealthySuccess;
}

bool LoadStats::ClaimStalePick(std::int64_t now_ns) noexcept {
  std::int64_t last = last_pick_ns_.load(std::memory_order_relaxed);
  return now_ns - last > kForcePickNanos &&
         last_pick_ns_.compare_exchange_strong(last, now_ns, std::memory_order_relaxed);
}

}  // namespace vantor::rpcclient
