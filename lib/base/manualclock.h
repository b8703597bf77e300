// A clock that tests move by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/base/clock.h"

namespace vantor {

// Steady and wall time stand still until Advance moves both; timers fall due only then,
// and their work is handed to their executors (run those loops to see it happen).
// Background threads that wait on this clock notice an Advance within a millisecond of
// real time; a test that moves the clock again after such a thread's work waits for the
// thread to wait again first (AwaitBlockingWait), or the thread may find the second
// move already made and take both as one. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Steady time starts far from its origin, wall time in May 2022, or at `wall`.
  ManualClock() : ManualClock(WallClock::time_point(std::chrono::seconds(1651803072))) {}
  explicit ManualClock(WallClock::time_point wall)
      : ManualClock(SteadyClock::time_point(std::chrono::hours(1000)), wall) {}
  ManualClock(SteadyClock::time_point steady, WallClock::time_point wall);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyClock::time_point Now() const noexcept override;
  WallClock::time_point WallNow() const noexcept override;
  std::unique_ptr<ClockTimer> NewTimer(const boost::asio::any_io_executor& executor) const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 SteadyClock::time_point at) const override;

  // Moves steady and wall time forward by `span` (not backward), and hands the work of
  // every timer that has then fallen due to its executor, earliest first.
  void Advance(std::chrono::nanoseconds span);
  // Sets wall time alone (steady time never goes back).
  void SetWall(WallClock::time_point wall);

  // Timers armed and not yet due.
  std::size_t PendingTimers() const;
  // Blocks until a background thread begins a wait on this clock (WaitUntil) after this
  // call began, for at most `limit` of real time (a bound for a broken program); true
  // when one did. Called after a thread's work has shown, it returns once the thread
  // has finished that work and waits for its next time.
  bool AwaitBlockingWait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Timer;
  friend class Timer;

  mutable std::mutex mutex_;
  SteadyClock::time_point steady_;
  WallClock::time_point wall_;
  mutable std::vector<Timer*> timers_;        // every live timer of this clock
  mutable std::uint64_t blocking_waits_ = 0;  // guarded by mutex_
  mutable std::condition_variable wait_begun_;
};

}  // namespace vantor
