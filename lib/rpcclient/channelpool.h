// The backend side of the connection: one HTTP/2 connection per address of the current
// list, spread over the event loops, each telling the pool of its state changes, and
// the power-of-two-choices pick over the ready ones for each call.
//
// A call that provably never reached the server (never written, refused, above the
// last stream of the server's GOAWAY) is sent once more, on another ready connection
// when there is one, within its deadline; the caller does not see the first attempt.
#pragma once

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

#include "lib/base/clock.h"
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
  std::string failure;                       // likewise: why it is failing
};

class ChannelPool final : public AddressSink, private ChannelOwner {
 public:
  struct Options {
    // The event loops that carry the connections; the pool runs a loop of its own when
    // null. They must outlive the pool.
    EventLoops* loops = nullptr;
    // Steady time for the balancer's figures, the stat line, the wait for a ready
    // connection and the connections' attempts and keepalive; the real clock when null.
    // Must outlive the pool.
    const Clock* clock = nullptr;
    // Where the once-a-minute "p2c - ..." line goes; the process's log when null.
    logging::LogFacility* log = nullptr;
    // Seed of the balancer's draws; 0 draws a random seed.
    std::uint64_t seed = 0;
    // How each backend connection is made and kept alive.
    ChannelSettings channel;
  };

  explicit ChannelPool(Options options);
  // Closes every channel. No call may be in flight.
  ~ChannelPool() override;
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // Opens a channel for each new address and drains those of addresses no longer
  // listed: they take no new calls, finish the calls in flight and then close.
  // Duplicates count once. An empty list drains everything, fails the waiting calls with
  // Unavailable and is refused with "empty address list".
  Error UpdateAddresses(std::vector<std::string> addresses) override;

  // Blocks until a connection is ready or `deadline` (on the pool's clock) passes; true
  // when one is ready.
  bool WaitForReady(SteadyClock::time_point deadline);

  // Sends `call` (its client context prepared) on a ready connection. With none ready
  // it waits for one until the call's deadline; when every connection is failing it
  // fails at once with Unavailable and a failing connection's reason; without any
  // address it fails at once with Unavailable. Ends with call.HandOff() on the loop of
  // the connection that carried it, or on this thread when it cannot be sent. A call
  // that ends with the server's DeadlineExceeded just before its own deadline ends as
  // its deadline passing ("context deadline exceeded"), and not before that deadline, so
  // that the caller sees the same outcome, at the same time, as when its own timer fires.
  void Start(std::shared_ptr<UnaryCall> call);

  // Ends `call` with its cancellation status: at once when it is waiting for a
  // connection, through its connection when it was sent.
  void Cancel(UnaryCall& call);

  // The addresses with a channel, and those whose channel is ready (sorted).
  std::vector<std::string> Addresses() const;
  std::vector<std::string> ReadyAddresses() const;
  // How many removed addresses still finish their calls.
  std::size_t DrainingCount() const;
  // How many calls wait for a ready connection.
  std::size_t WaitingCalls() const;

 private:
  struct Waiter {
    std::shared_ptr<UnaryCall> call;
    std::unique_ptr<ClockTimer> timer;  // ends the wait at the call's deadline
  };

  struct HeldEnd;

  std::int64_t NowNs() const;
  std::shared_ptr<BackendConn> OpenLocked(const std::string& address);
  void RebuildReadyLocked();
  const BackendConn* FailingLocked();
  // Sends `call`, on another connection than `avoid` when another one is ready.
  void Pick(std::shared_ptr<UnaryCall> call, const BackendConn* avoid, bool defer);
  void Send(const std::shared_ptr<UnaryCall>& call, std::shared_ptr<BackendConn> conn, bool defer);
  bool SendAgain(UnaryCall& call);
  void OnChannelState(H2Channel& channel, ChannelState state, const std::string& why) override;
  void OnCallDone(UnaryCall& call, CallStatus status, CallEnd end) override;
  void Complete(UnaryCall& call, CallStatus status);
  void MaybeReportStats(std::int64_t now_ns);
  static void Fail(const std::shared_ptr<UnaryCall>& call, CallStatus status);

  const Options options_;
  const Clock& clock_;
  const std::int64_t created_ns_;
  std::unique_ptr<EventLoops> own_loops_;  // when no loops were given
  EventLoops& loops_;

  mutable std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::map<std::string, std::shared_ptr<BackendConn>> conns_;
  std::vector<std::shared_ptr<BackendConn>> draining_;  // removed, finishing their calls
  std::vector<std::shared_ptr<BackendConn>> ready_;
  std::vector<Waiter> waiters_;
  std::mt19937_64 random_;
  std::int64_t next_channel_id_ = 1;
  bool stopping_ = false;

  std::atomic<std::int64_t> stat_stamp_ns_;
};

}  // namespace vantor::rpcclient
