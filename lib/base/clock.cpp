/*
 * Implements the clock interface on the system's clocks, with timers built on asio's steady_timer.
 * RealClock hands out one shared, stateless instance, and each timer from NewTimer holds its own
 * wait and completes on the executor it was given.
 */
#include "lib/base/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantor {
namespace {

class RealTimer final : public ClockTimer {
 public:
  explicit RealTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void WaitUntil(SteadyClock::time_point at, Callback done) override {
    timer_.expires_at(at);  // ends an earlier wait with operation_aborted
    timer_.async_wait([done = std::move(done)](boost::system::error_code ec) {
      // A cancelled or replaced wait arrives here with an error, and its callback is dropped
      // uncalled. A wait that had already expired and was queued still calls done, even after
      // Cancel.
      if (!ec) done();
    });
  }

  void Cancel() noexcept override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class RealClockImpl final : public Clock {
 public:
  SteadyClock::time_point Now() const noexcept override { return SteadyClock::now(); }
  WallClock::time_point WallNow() const noexcept override { return WallClock::now(); }

  std::unique_ptr<ClockTimer> NewTimer(const boost::asio::any_io_executor& executor) const override {
    return std::make_unique<RealTimer>(executor);
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 SteadyClock::time_point at) const override {
    // May return before `at`, on a notify or spuriously, so the caller has to check its condition
    // and the time again.
    wake.wait_until(lock, at);
  }
};

}  // namespace

const Clock& RealClock() noexcept {
  // Never destroyed: background threads may read it while the process exits.
  static const RealClockImpl* const clock = new RealClockImpl();
  return *clock;
}

}  // namespace vantor
