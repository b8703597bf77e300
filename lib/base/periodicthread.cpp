#include "lib/base/periodicthread.h"

#include <utility>

namespace vantor {

PeriodicThread::PeriodicThread(std::chrono::nanoseconds interval, std::function<bool()> tick)
    : interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::nanoseconds(1)),
      tick_(std::move(tick)),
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
  auto next = std::chrono::steady_clock::now() + interval_;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    if (!tick_()) return;
    auto now = std::chrono::steady_clock::now();
    next += interval_;
    if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
  }
}

}  // namespace vantor
