#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/manualclock.h"
#include "lib/base/periodicthread.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Waits (up to a generous bound of real time) until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = SteadyClock::now() + 10s;
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Moves `clock` by `span` and waits until a thread waiting on it has looked at the new
// time: the second wait that begins after the move was preceded by a look at it.
bool AdvanceAndWaitForTheThread(ManualClock& clock, std::chrono::nanoseconds span) {
  clock.Advance(span);
  return clock.AwaitBlockingWait() && clock.AwaitBlockingWait();
}

TEST(PeriodicThread, TicksOnScheduleFromItsStart) {
  ManualClock clock;
  const auto start = clock.Now();
  std::mutex mutex;
  std::vector<SteadyClock::duration> ticks;  // when, after the start
  auto count = [&] {
    std::lock_guard lock(mutex);
    return ticks.size();
  };
  PeriodicThread thread(
      10ms,
      [&] {
        std::lock_guard lock(mutex);
        ticks.push_back(clock.Now() - start);
        return ticks.size() < 3;
      },
      clock);

  // Waiting for its first tick, the thread has not ticked.
  ASSERT_TRUE(clock.AwaitBlockingWait());
  ASSERT_TRUE(AdvanceAndWaitForTheThread(clock, 9ms));
  EXPECT_EQ(count(), 0u) << "the first tick waits one whole interval";

  clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  ASSERT_TRUE(clock.AwaitBlockingWait());
  // Ticks missed while the thread was away are skipped; the schedule keeps its phase.
  clock.Advance(25ms);
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
  ASSERT_TRUE(clock.AwaitBlockingWait());
  clock.Advance(5ms);
  ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks, (std::vector<SteadyClock::duration>{10ms, 35ms, 40ms}));
  }
}

TEST(PeriodicThread, DestructionDoesNotWaitForTheNextTick) {
  std::atomic<int> ticks{0};
  auto start = std::chrono::steady_clock::now();
  {
    PeriodicThread thread(1h, [&] { return ++ticks > 0; });
  }
  EXPECT_EQ(ticks.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace vantor
