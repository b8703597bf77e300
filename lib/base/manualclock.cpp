/*
 * Keeps a steady and a wall time that move only when told to, and releases timers as the steady
 * time reaches them. A timer enlists itself in the clock when built and leaves when destroyed, so
 * the clock must outlive it. It holds at most one callback, which is posted to the timer's
 * executor and not called directly. The clock's mutex guards both times, the timer list and the
 * timers' pending work.
 */
#include "lib/base/manualclock.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace vantor {

class ManualClock::Timer final : public ClockTimer {
 public:
  Timer(const ManualClock& clock, const boost::asio::any_io_executor& executor)
      : clock_(clock), executor_(executor) {
    std::lock_guard lock(clock_.mutex_);
    clock_.timers_.push_back(this);
  }

  ~Timer() override {
    std::lock_guard lock(clock_.mutex_);
    auto& timers = clock_.timers_;
    timers.erase(std::find(timers.begin(), timers.end(), this));
  }

  void WaitUntil(SteadyClock::time_point at, Callback done) override {
    {
      std::lock_guard lock(clock_.mutex_);
      // A time equal to the current one counts as reached, as it does in Advance: at 5 s, a wait
      // until 5 s is posted now and one until 6 s is stored.
      if (at > clock_.steady_) {
        at_ = at;
        done_ = std::move(done);
        return;
      }
      done_ = nullptr;
    }
    boost::asio::post(executor_, std::move(done));
  }

  // The dropped work is destroyed outside the clock's lock: it may own objects (a parked
  // coroutine, say) whose destruction reaches the clock again.
  void Cancel() noexcept override {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is
    // released first, then the callback goes.
    Callback dropped;
    std::lock_guard lock(clock_.mutex_);
    dropped = std::move(done_);
    done_ = nullptr;
  }

 private:
  friend class ManualClock;

  const ManualClock& clock_;
  const boost::asio::any_io_executor executor_;
  SteadyClock::time_point at_{};  // guarded by the clock's mutex, as is done_
  Callback done_;
};

ManualClock::ManualClock(SteadyClock::time_point steady, WallClock::time_point wall)
    : steady_(steady), wall_(wall) {}

ManualClock::~ManualClock() = default;

SteadyClock::time_point ManualClock::Now() const noexcept {
  std::lock_guard lock(mutex_);
  return steady_;
}

WallClock::time_point ManualClock::WallNow() const noexcept {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::unique_ptr<ClockTimer> ManualClock::NewTimer(const boost::asio::any_io_executor& executor) const {
  return std::make_unique<Timer>(*this, executor);
}

// Returns after about a millisecond or on a wake-up, whatever the given time, so the caller must
// test its condition and the clock in a loop.
void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            SteadyClock::time_point) const {
  {
    std::lock_guard clock_lock(mutex_);
    ++blocking_waits_;
  }
  wait_begun_.notify_all();
  // Advance does not know the waiting threads; each looks at the time again shortly.
  wake.wait_for(lock, std::chrono::milliseconds(1));
}

bool ManualClock::AwaitBlockingWait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Only waits begun after this point count. A thread that keeps calling WaitUntil raises the
  // count on each round, so it is noticed even if it began earlier.
  const std::uint64_t seen = blocking_waits_;
  return wait_begun_.wait_for(lock, limit, [&] { return blocking_waits_ > seen; });
}

void ManualClock::Advance(std::chrono::nanoseconds span) {
  struct Due {
    SteadyClock::time_point at;
    boost::asio::any_io_executor executor;
    ClockTimer::Callback done;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    // A zero or negative span changes neither time, so the steady time never runs backwards here.
    if (span > std::chrono::nanoseconds::zero()) {
      steady_ += std::chrono::duration_cast<SteadyClock::duration>(span);
      wall_ += std::chrono::duration_cast<WallClock::duration>(span);
    }
    for (Timer* timer : timers_) {
      if (!timer->done_ || timer->at_ > steady_) continue;
      due.push_back(Due{timer->at_, timer->executor_, std::move(timer->done_)});
      // Emptied so that the work is posted once and PendingTimers no longer counts it.
      timer->done_ = nullptr;
    }
  }
  // Deadlines decide the posting order, and equal ones keep the order of the timer list. Going
  // from 0 s to 5 s with timers at 3 s and 1 s posts the 1 s one first, though both callbacks find
  // the clock at 5 s or later.
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  // The mutex is free by now, so posted work can use the clock straight away.
  for (Due& d : due) boost::asio::post(d.executor, std::move(d.done));
}

// Timers are unaffected, since their deadlines are in steady time.
void ManualClock::SetWall(WallClock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(),
                                                [](const Timer* t) { return static_cast<bool>(t->done_); }));
}

}  // namespace vantor
