// The backend side of the connection: one HTTP/2 connection per address of the current
// list, spread over the event loops, each telling the pool of its state changes, and
// the power-of-two-choices pick over the ready ones for each call.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/eventloops.h"
#include "lib/logging/facility.h"
#include "lib/rpcclient/h2channel.h"
#include "lib/rpcclient/p2c.h"
#include "lib/rpcclient/resolver.h"
#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

// One backend connection.
struct BackendConn {
  std::string address;
  std::shared_ptr<H2Channel> channel;
  LoadStats stats;
  ChannelState state = ChannelState::kIdle;  // guarded by the pool's lock
};

class ChannelPool final : public AddressSink, private ChannelOwner {
 public:
  struct Options {
    // The event loops that carry the connections; the pool runs a loop of its own when
    // null. They must outlive the pool.
    EventLoops* loops = nullptr;
    // Monotonic nanoseconds for the balancer's figures; the steady clock when empty.
    std::function<std::int64_t()> now_ns;
    // Where the once-a-minute "p2c - ..." line goes; the process's log when null.
    logging::LogFacility* log = nullptr;
    // Seed of the balancer's draws; 0 draws a random seed.
    std::uint64_t seed = 0;
  };

  explicit ChannelPool(Options options);
  // Closes every channel. No call may be in flight.
  ~ChannelPool() override;
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // Opens a channel for each new address and closes those of addresses no longer
  // listed. Duplicates count once. An empty list closes everything, fails the waiting
  // calls with Unavailable and is refused with "empty address list".
  Error UpdateAddresses(std::vector<std::string> addresses) override;

  // Blocks until a connection is ready or `deadline` passes; true when one is ready.
  bool WaitForReady(SteadyClock::time_point deadline);

  // Sends `call` (its client context prepared) on a ready connection. With none ready
  // it waits for one until the call's deadline; when every connection is failing the
  // call goes to a failing one, which ends it at once with Unavailable and the connection's
  // reason; without any address it fails at once with Unavailable. Ends with
  // call.HandOff() on the loop of the connection that carried it, or on this thread
  // when it cannot be sent.
  void Start(std::shared_ptr<UnaryCall> call);

  // Ends `call` with its cancellation status: at once when it is waiting for a
  // connection, through its connection when it was sent.
  void Cancel(UnaryCall& call);

  // The addresses with a channel, and those whose channel is ready (sorted).
  std::vector<std::string> Addresses() const;
  std::vector<std::string> ReadyAddresses() const;

 private:
  struct Waiter {
    std::shared_ptr<UnaryCall> call;
    std::unique_ptr<boost::asio::steady_timer> timer;  // ends the wait at the call's deadline
  };

  std::int64_t NowNs() const;
  std::shared_ptr<BackendConn> OpenLocked(const std::string& address);
  void RebuildReadyLocked();
  bool AllFailingLocked() const;
  void Send(const std::shared_ptr<UnaryCall>& call, std::shared_ptr<BackendConn> conn);
  void OnChannelState(H2Channel& channel, ChannelState state) override;
  void OnCallDone(UnaryCall& call, CallStatus status) override;
  void MaybeReportStats(std::int64_t now_ns);
  static void Fail(const std::shared_ptr<UnaryCall>& call, CallStatus status);

  const Options options_;
  const std::int64_t created_ns_;
  std::unique_ptr<EventLoops> own_loops_;  // when no loops were given
  EventLoops& loops_;

  mutable std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::map<std::string, std::shared_ptr<BackendConn>> conns_;
  std::vector<std::shared_ptr<BackendConn>> ready_;
  std::vector<Waiter> waiters_;
  std::mt19937_64 random_;
  std::int64_t next_channel_id_ = 1;
  bool stopping_ = false;

  std::atomic<std::int64_t> stat_stamp_ns_;
};

}  // namespace vantor::rpcclient
