// Time as the gateway reads it: one clock for steady (monotonic) and wall time, with
// timers that run their work on an event loop and a blocking wait for background
// threads. Whatever measures durations, keeps deadlines, stamps entries or turns log
// files takes a Clock, so that tests move time by hand (ManualClock) instead of
// sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/base/inlinefunction.h"

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace vantor {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// A one-shot timer whose work runs on one event loop (the executor it was made for).
// Not thread-safe: one owner arms and cancels it.
class ClockTimer {
 public:
  using Callback = InlineFunction<void(), 32>;

  // Drops a pending wait (see Cancel).
  virtual ~ClockTimer() = default;

  // Runs `done` on the timer's executor once the clock reaches `at`; soon, through the
  // executor, when it already has. A new wait replaces the pending one.
  virtual void WaitUntil(SteadyClock::time_point at, Callback done) = 0;

  // Drops the pending wait without running it, unless it has already fallen due and been
  // handed to the executor (then it still runs).
  virtual void Cancel() noexcept = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: for durations and deadlines.
  virtual SteadyClock::time_point Now() const noexcept = 0;
  // Wall time: for time stamps and local dates.
  virtual WallClock::time_point WallNow() const noexcept = 0;

  // A timer whose work runs on `executor`.
  virtual std::unique_ptr<ClockTimer> NewTimer(const boost::asio::any_io_executor& executor) const = 0;

  // Blocks a background thread until Now() reaches `at` or `wake` is notified, whichever
  // comes first; it may also return early, so the caller checks its condition and the
  // time again. `lock` holds `wake`'s mutex and is released while waiting.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         SteadyClock::time_point at) const = 0;
};

// The operating system's clocks and the event loops' own timers. Stateless; the one
// clock of a running gateway.
const Clock& RealClock() noexcept;

}  // namespace vantor
