/*
 * Keeps a bounded queue of timestamped events under one mutex: a full queue drops its oldest
 * entry, and readers get a reversed copy.
 */
#include "lib/metrics/eventlog.h"

namespace vantor::metrics {

void EventLog::Add(std::string text) {
  Event event{std::chrono::system_clock::now(), std::move(text)};
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  if (events_.size() == capacity_) events_.pop_front();
  events_.push_back(std::move(event));
}

std::vector<EventLog::Event> EventLog::Recent() const {
  std::lock_guard lock(mutex_);
  return std::vector<Event>(events_.rbegin(), events_.rend());
}

}  // namespace vantor::metrics
