// Power-of-two-choices balancing over the ready backend connections.
//
// Each connection keeps an exponentially weighted moving average (time constant 10 s) of
// its call latency and of its success (a call succeeds unless it ends with one of the
// backend failure codes), and its number of calls in flight. Its load is
// sqrt(latency in ns + 1) * (calls in flight + 1); a connection without a latency figure
// yet has the load 2147483647. A pick draws two connections at random (up to three
// draws to find a pair whose recent success is above one half), takes the one with the
// lower load, unless the other one has not been picked for more than a second: then
// that one wins, so that every connection keeps being measured.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>

namespace vantor::rpcclient {

class LoadStats final {
 public:
  static constexpr std::int64_t kPenalty = 2147483647;
  static constexpr std::int64_t kForcePickNanos = 1'000'000'000;

  // A call was sent: one more in flight, one more request since the last report.
  void OnPick(std::int64_t now_ns) noexcept;
  // A call sent on this connection ended after `latency_ns`.
  void OnDone(std::int64_t now_ns, std::int64_t latency_ns, bool success) noexcept;

  // The current load score (lower is better).
  std::int64_t Load() const noexcept;
  // True when more than half of the recent calls succeeded (weighted).
  bool Healthy() const noexcept;
  std::int64_t InFlight() const noexcept { return in_flight_.load(std::memory_order_relaxed); }
  // Calls sent since the previous call of TakeRequests; restarts the count.
  std::int64_t TakeRequests() noexcept { return requests_.exchange(0, std::memory_order_relaxed); }
  // True (and the connection counts as picked now) when it was not picked for more than
  // a second. Only one of several racing callers gets true.
  bool ClaimStalePick(std::int64_t now_ns) noexcept;

 private:
  std::atomic<std::int64_t> lag_ns_{0};      // weighted latency
  std::atomic<std::int64_t> success_{1000};  // weighted success, 0..1000
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> last_done_ns_{0};  // time of the last completed call
  std::atomic<std::int64_t> last_pick_ns_{0};
  std::atomic<std::int64_t> requests_{0};
};

// Picks one of `count` (at least 1) ready connections whose statistics `stats_of(i)`
// returns, and records the pick on it. Returns its index.
template <typename StatsOf>
std::size_t PickTwoChoices(std::size_t count, StatsOf&& stats_of, std::int64_t now_ns,
                           std::mt19937_64& random) {
  std::size_t chosen = 0;
  if (count > 1) {
    std::size_t a = 0, b = 1;
    for (int attempt = 0; attempt < 3; ++attempt) {
      a = static_cast<std::size_t>(random() % count);
      b = static_cast<std::size_t>(random() % (count - 1));
      if (b >= a) ++b;
      if (stats_of(a).Healthy() && stats_of(b).Healthy()) break;
    }
    if (stats_of(a).Load() > stats_of(b).Load()) std::swap(a, b);
    chosen = stats_of(b).ClaimStalePick(now_ns) ? b : a;
  }
  stats_of(chosen).OnPick(now_ns);
  return chosen;
}

}  // namespace vantor::rpcclient
