// The deadlines of the requests and backend calls on one event loop, watched by one
// timer.
//
// A route's requests share its time-out, and the backend calls theirs, so deadlines of
// one kind fall due in the order they were added. The list keeps a few lanes, each
// sorted: a new deadline goes to the end of the lane whose last deadline is the latest
// one not after it, so a few interleaved kinds of deadline each fill a lane of their
// own in constant time, and taking one out is constant time too. One timer per event
// loop is armed at the earliest deadline; when it fires it ends what is due and is
// armed again for what is left. A request thus costs no timer of its own: no heap of
// timers to keep, and no cancelled wait to complete when it ends in time (which nearly
// every request does).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/clock.h"

namespace vantor {

namespace asio = boost::asio;

class DeadlineList final : public asio::execution_context::service {
 public:
  // Something with a deadline. It is kept alive while it is listed.
  class Entry {
   public:
    virtual ~Entry() = default;

   protected:
    // The deadline has passed while listed; runs once, on the loop, after the entry has
    // left the list. `self` is the list's hold on the entry, handed over.
    virtual void Due(std::shared_ptr<Entry> self) = 0;

   private:
    friend class DeadlineList;
    SteadyClock::time_point deadline_{};
    std::uint8_t lane_ = 0;
    Entry* earlier_ = nullptr;
    Entry* later_ = nullptr;
    std::shared_ptr<Entry> listed_;  // set while listed: the list's hold on the entry
  };

  using key_type = DeadlineList;
  static asio::execution_context::id id;

  explicit DeadlineList(asio::execution_context& context);
  ~DeadlineList() override;

  // The list of the event loop that runs `executor` (remembered per thread, so asking
  // again costs no lock).
  static DeadlineList& Of(const asio::any_io_executor& executor);

  // Lists `entry` (not listed yet) with `deadline` on `clock`; its Due runs on `executor`
  // (one of this list's loop) once the deadline passes, unless Remove comes first. Every
  // entry of one loop's list is timed on one clock: the one its first entry came with.
  void Add(const std::shared_ptr<Entry>& entry, SteadyClock::time_point deadline,
           const asio::any_io_executor& executor, const Clock& clock);
  // Takes `entry` out of the list; nothing happens when it is not listed (any more).
  void Remove(Entry& entry);

  // How many entries are listed.
  std::size_t Size();

 private:
  struct Lane {
    Entry* earliest = nullptr;
    Entry* latest = nullptr;
  };
  static constexpr std::size_t kLanes = 4;

  void shutdown() override;
  std::size_t LaneFor(SteadyClock::time_point deadline) const;
  Entry* EarliestLocked() const;
  void ArmLocked();
  void OnTimer();
  std::shared_ptr<Entry> UnlinkLocked(Entry& entry);

  std::mutex mutex_;
  std::array<Lane, kLanes> lanes_{};
  std::size_t size_ = 0;
  const Clock* clock_ = nullptr;                     // the clock of the first entry
  std::unique_ptr<ClockTimer> timer_;                // made with the first executor seen
  std::optional<SteadyClock::time_point> armed_at_;  // when the timer's current wait ends
  bool shut_down_ = false;
};

}  // namespace vantor
