// A background thread that runs one piece of work at a fixed interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/base/clock.h"

namespace vantor {

// Runs `tick` on a thread of its own at start + interval, start + 2 × interval, ..., where
// start is the construction time on `clock` (the schedule does not drift with the time a
// tick takes; ticks that fall due while one is still running are skipped, not queued).
// The work runs until `tick` returns false or the object is destroyed; destruction wakes
// the thread and waits for a running tick to end. `clock` must outlive the object.
class PeriodicThread final {
 public:
  PeriodicThread(std::chrono::nanoseconds interval, std::function<bool()> tick,
                 const Clock& clock = RealClock());
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

 private:
  void Run();

  const Clock& clock_;
  const std::chrono::nanoseconds interval_;
  std::function<bool()> tick_;
  SteadyClock::time_point next_;  // the thread's own once it runs
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vantor
