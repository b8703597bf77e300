#include "lib/base/deadlinelist.h"

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cstdint>

namespace vantor {
namespace {

// Counts the loops whose list has gone away; a thread's remembered list is good only
// while the count is what it was when the list was looked up.
std::atomic<std::uint64_t> lists_gone{0};

struct RememberedList {
  const asio::execution_context* loop = nullptr;
  DeadlineList* list = nullptr;
  std::uint64_t gone = 0;
};
thread_local RememberedList remembered;

}  // namespace

asio::execution_context::id DeadlineList::id;

DeadlineList::DeadlineList(asio::execution_context& context) : asio::execution_context::service(context) {}

DeadlineList::~DeadlineList() = default;

DeadlineList& DeadlineList::Of(const asio::any_io_executor& executor) {
  // Asked for with every request; the service lookup takes the loop's registry lock, so
  // each thread remembers its last answer until some loop goes away (a new loop may then
  // sit where the old one was).
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  const std::uint64_t gone = lists_gone.load(std::memory_order_acquire);
  if (remembered.loop == &loop && remembered.gone == gone) return *remembered.list;
  DeadlineList& list = asio::use_service<DeadlineList>(loop);
  remembered = {&loop, &list, gone};
  return list;
}

void DeadlineList::Add(const std::shared_ptr<Entry>& entry, SteadyClock::time_point deadline,
                       const asio::any_io_executor& executor, const Clock& clock) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  if (!timer_) {
    clock_ = &clock;
    timer_ = clock.NewTimer(executor);
  }
  entry->deadline_ = deadline;
  entry->listed_ = entry;
  const std::size_t lane_index = LaneFor(deadline);
  Lane& lane = lanes_[lane_index];
  entry->lane_ = static_cast<std::uint8_t>(lane_index);
  // From the lane's latest backwards: a deadline of the lane's kind is the latest and
  // this takes no step at all.
  Entry* before = lane.latest;
  while (before != nullptr && before->deadline_ > deadline) before = before->earlier_;
  entry->earlier_ = before;
  entry->later_ = before != nullptr ? before->later_ : lane.earliest;
  (entry->later_ != nullptr ? entry->later_->earlier_ : lane.latest) = entry.get();
  (before != nullptr ? before->later_ : lane.earliest) = entry.get();
  ++size_;
  if (!armed_at_ || deadline < *armed_at_) ArmLocked();
}

std::size_t DeadlineList::LaneFor(SteadyClock::time_point deadline) const {
  // The lane whose latest deadline is the latest one not after `deadline`; else an
  // empty lane; else the lane whose latest deadline is the earliest (the shortest walk).
  std::size_t fit = kLanes, empty = kLanes, nearest = 0;
  for (std::size_t i = 0; i < kLanes; ++i) {
    const Entry* latest = lanes_[i].latest;
    if (latest == nullptr) {
      if (empty == kLanes) empty = i;
      continue;
    }
    if (latest->deadline_ <= deadline && (fit == kLanes || latest->deadline_ > lanes_[fit].latest->deadline_))
      fit = i;
    if (lanes_[nearest].latest == nullptr || latest->deadline_ < lanes_[nearest].latest->deadline_)
      nearest = i;
  }
  if (fit != kLanes) return fit;
  if (empty != kLanes) return empty;
  return nearest;
}

DeadlineList::Entry* DeadlineList::EarliestLocked() const {
  Entry* earliest = nullptr;
  for (const Lane& lane : lanes_)
    if (lane.earliest != nullptr && (earliest == nullptr || lane.earliest->deadline_ < earliest->deadline_))
      earliest = lane.earliest;
  return earliest;
}

void DeadlineList::Remove(Entry& entry) {
  std::shared_ptr<Entry> hold;  // released after the lock
  std::lock_guard lock(mutex_);
  if (!entry.listed_) return;
  hold = UnlinkLocked(entry);
  // While deadlines are left the timer stays armed: when it fires early it finds nothing
  // due and is armed again for the earliest one left, which is cheaper than moving it
  // for every request. With none left it stops, so that an idle loop has no pending
  // work and can run out of it when it is shut down.
  if (size_ == 0 && armed_at_) {
    armed_at_.reset();
    timer_->Cancel();
  }
}

std::size_t DeadlineList::Size() {
  std::lock_guard lock(mutex_);
  return size_;
}

std::shared_ptr<DeadlineList::Entry> DeadlineList::UnlinkLocked(Entry& entry) {
  Lane& lane = lanes_[entry.lane_];
  (entry.earlier_ != nullptr ? entry.earlier_->later_ : lane.earliest) = entry.later_;
  (entry.later_ != nullptr ? entry.later_->earlier_ : lane.latest) = entry.earlier_;
  entry.earlier_ = nullptr;
  entry.later_ = nullptr;
  --size_;
  return std::move(entry.listed_);
}

void DeadlineList::ArmLocked() {
  armed_at_ = EarliestLocked()->deadline_;
  timer_->WaitUntil(*armed_at_, [this] { OnTimer(); });  // replaces an earlier wait
}

void DeadlineList::OnTimer() {
  for (;;) {
    std::shared_ptr<Entry> due;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return;
      Entry* earliest = EarliestLocked();
      if (earliest == nullptr || earliest->deadline_ > clock_->Now()) {
        armed_at_.reset();
        if (earliest != nullptr) ArmLocked();
        return;
      }
      due = UnlinkLocked(*earliest);
    }
    // One at a time and outside the lock: Due may resume a request that adds or removes
    // entries of its own.
    Entry& entry = *due;
    entry.Due(std::move(due));
  }
}

void DeadlineList::shutdown() {
  lists_gone.fetch_add(1, std::memory_order_acq_rel);
  // The loop is going away: its waits are dropped without running, and so is the
  // list's hold on what it still lists.
  std::array<Lane, kLanes> lanes{};
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    lanes.swap(lanes_);
    size_ = 0;
  }
  for (Lane& lane : lanes) {
    Entry* listed = lane.earliest;
    while (listed != nullptr) {
      Entry* later = listed->later_;
      listed->earlier_ = nullptr;
      listed->later_ = nullptr;
      std::shared_ptr<Entry> hold = std::move(listed->listed_);
      listed = later;
    }
  }
  timer_.reset();
}

}  // namespace vantor
