/*
 * Waits under the mutex for the next due time or a stop, then runs the work with the mutex free,
 * so the destructor can set the stop flag during a tick.
 */
#include "lib/base/periodicthread.h"

#include <utility>

namespace vantor {

// thread_ is declared last, so the members Run uses are ready before the thread starts.
PeriodicThread::PeriodicThread(std::chrono::nanoseconds interval, std::function<bool()> tick,
                               const Clock& clock)
    : clock_(clock),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::nanoseconds(1)),
      tick_(std::move(tick)),
      next_(clock_.Now() + interval_),
      thread_([this] { Run(); }) {}

PeriodicThread::~PeriodicThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicThread::Run() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && clock_.Now() < next_) clock_.WaitUntil(lock, wake_, next_);
      if (stopping_) return;
    }
    if (!tick_()) return;
    const auto now = clock_.Now();
    next_ += interval_;
    // Skips to the first due time after now: with interval 10, next_ 20 and now 47 it adds 30,
    // giving 50.
    if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
  }
}

}  // namespace vantor
