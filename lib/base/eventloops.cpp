/*
 * Runs each io_context on a thread of its own: Start gives every loop a work guard and a thread,
 * Stop takes both away again, and mutex_ keeps the two from interleaving.
 */
#include "lib/base/eventloops.h"

#include <algorithm>

namespace vantor {

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
}

EventLoops::~EventLoops() {
  Stop();
  std::lock_guard lock(mutex_);
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

boost::asio::io_context& EventLoops::Next() noexcept {
  // Relaxed order is enough because the counter only picks an index: with 3 loops, counts 0 to 3
  // give loops 0, 1, 2, 0.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::Start() {
  std::lock_guard lock(mutex_);
  // Stop leaves the joined threads in threads_, so a set that has run is not started again.
  if (started_.load() || !threads_.empty()) return;
  // Guards come before threads, since run() returns at once on a loop without work.
  for (auto& loop : loops_) guards_.push_back(boost::asio::make_work_guard(*loop));
  for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
  started_.store(true, std::memory_order_release);
}

void EventLoops::Stop() {
  std::lock_guard lock(mutex_);
  started_.store(false, std::memory_order_release);
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads_)
    if (thread.joinable() && thread.get_id() != self) thread.join();
}

}  // namespace vantor
