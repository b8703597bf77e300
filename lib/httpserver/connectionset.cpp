/*
 * Keeps a listener's open connections in a doubly linked list threaded through the connections
 * themselves, guarded by one mutex. Connections enter through Add and leave through Remove, which
 * wakes WaitEmpty. A drain starts with ShutdownAll, waits in WaitEmpty and cuts what is left with
 * AbortAll.
 */
#include "lib/httpserver/connectionset.h"

namespace vantor::httpserver {

bool ConnectionSet::Add(TrackedConnection* connection) {
  std::lock_guard lock(mutex_);
  connection->prev_ = nullptr;
  connection->next_ = first_;
  if (first_ != nullptr) first_->prev_ = connection;
  first_ = connection;
  ++count_;
  // The connection is listed even when this is false, so WaitEmpty still waits for it and its
  // Remove finds it linked.
  return !shutting_down_;
}

void ConnectionSet::Remove(TrackedConnection* connection, std::uint64_t answered) {
  {
    std::lock_guard lock(mutex_);
    (connection->prev_ != nullptr ? connection->prev_->next_ : first_) = connection->next_;
    if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
    --count_;
    counts_.answered += answered;
  }
  changed_.notify_all();
}

void ConnectionSet::ShutdownAll() {
  std::lock_guard lock(mutex_);
  // Set on the first call only, so a repeated call keeps the number listed when the drain began.
  if (!shutting_down_) counts_.open_at_start = count_;
  shutting_down_ = true;
  // A connection that is being destroyed waits in Remove for this lock, so every listed
  // one is still in memory here.
  for (TrackedConnection* c = first_; c != nullptr; c = c->next_) c->Shutdown();
}

void ConnectionSet::AbortAll() {
  std::lock_guard lock(mutex_);
  counts_.aborted += count_;
  for (TrackedConnection* c = first_; c != nullptr; c = c->next_) c->Abort();
}

bool ConnectionSet::WaitEmpty(const Clock& clock, std::chrono::milliseconds timeout) {
  // One fixed deadline, so wake-ups from connections leaving one by one do not extend the wait.
  const SteadyClock::time_point until = clock.Now() + timeout;
  std::unique_lock lock(mutex_);
  while (count_ != 0 && clock.Now() < until) clock.WaitUntil(lock, changed_, until);
  return count_ == 0;
}

std::size_t ConnectionSet::Count() {
  std::lock_guard lock(mutex_);
  return count_;
}

DrainCounts ConnectionSet::Counts() {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace vantor::httpserver
