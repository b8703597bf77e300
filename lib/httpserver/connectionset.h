// The open connections of one listener, HTTP/1 and HTTP/2 alike, so that stopping the
// listener can end each of them gracefully: idle ones close at once, busy ones finish the
// requests they have taken and then close, and those still open when the drain time is up
// are cut.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lib/base/clock.h"

namespace vantor::httpserver {

class ConnectionSet;

// One connection as its set sees it. The connection lists itself with Add when it starts
// and takes itself out with Remove from its destructor (before its members go), so a
// listed connection is always in memory while the set holds its lock.
class TrackedConnection {
 public:
  TrackedConnection() = default;
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // Called from any thread with the set's lock held, so both only post to the
  // connection's own executor and return.
  // Stop taking requests: close when idle, else after the requests taken are answered.
  virtual void Shutdown() = 0;
  // Close now: requests still in flight see their client gone.
  virtual void Abort() = 0;

 protected:
  ~TrackedConnection() = default;

 private:
  friend class ConnectionSet;
  TrackedConnection* next_ = nullptr;
  TrackedConnection* prev_ = nullptr;
};

// What a drain did, as the set counted it.
struct DrainCounts {
  std::size_t open_at_start = 0;  // connections listed when the drain began
  std::uint64_t answered = 0;     // requests answered after the drain began
  std::size_t aborted = 0;        // connections cut when the drain time was up
};

// Thread-safe.
class ConnectionSet final {
 public:
  ConnectionSet() = default;
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Lists `connection`; false when the set is shutting down (the connection must then
  // shut down at once, as ShutdownAll would have told it).
  bool Add(TrackedConnection* connection);
  // Takes `connection` out; `answered` is the number of requests it answered after it
  // was told to shut down.
  void Remove(TrackedConnection* connection, std::uint64_t answered = 0);

  // Tells every connection to shut down, and every one added from now on.
  void ShutdownAll();
  // Cuts every connection still listed.
  void AbortAll();
  // Waits until no connection is left or `timeout` has passed on `clock`; true when none
  // is left. Blocks: never call it on an event loop.
  bool WaitEmpty(const Clock& clock, std::chrono::milliseconds timeout);

  std::size_t Count();
  DrainCounts Counts();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TrackedConnection* first_ = nullptr;
  std::size_t count_ = 0;
  bool shutting_down_ = false;
  DrainCounts counts_;
};

}  // namespace vantor::httpserver
