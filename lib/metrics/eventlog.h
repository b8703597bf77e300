// A short history of notable events, for the diagnostic pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vantor::metrics {

// Keeps the last `capacity` events with their wall-clock time. Thread-safe; adding takes
// a short lock, so it is for rare events, not for every request.
class EventLog final {
 public:
  struct Event {
    std::chrono::system_clock::time_point at;
    std::string text;
  };

  explicit EventLog(std::size_t capacity) : capacity_(capacity) {}

  void Add(std::string text);
  // The events held, newest first.
  std::vector<Event> Recent() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Event> events_;  // oldest first
};

}  // namespace vantor::metrics
