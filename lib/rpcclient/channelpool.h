// The backend side of the connection: one gRPC channel (its own HTTP/2 connection) per
// address of the current list, their connectivity followed on a background thread, and
// the power-of-two-choices pick over the ready ones for each call.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/logging/facility.h"
#include "lib/rpcclient/p2c.h"
#include "lib/rpcclient/resolver.h"
#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

// One backend connection.
struct BackendConn {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  LoadStats stats;
  grpc_connectivity_state state = GRPC_CHANNEL_IDLE;  // guarded by the pool's lock
  bool active = true;                                 // still in the address list; guarded likewise
};

class ChannelPool final : public AddressSink {
 public:
  struct Options {
    // The list holds one gRPC target that the gRPC library resolves itself; its
    // channel balances round robin over what that resolution yields.
    bool library_resolution = false;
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
  // call goes to a failing one, which ends it at once with Unavailable and the library's
  // reason; without any address it fails at once with Unavailable. Ends with
  // call.HandOff() on a gRPC thread or on the pool's thread, or on this thread when it
  // cannot be sent.
  void Start(std::shared_ptr<UnaryCall> call);

  // Ends `call` with its cancellation status when it is waiting for a connection.
  void CancelWaiting(UnaryCall& call);

  // The addresses with a channel, and those whose channel is ready (sorted).
  std::vector<std::string> Addresses() const;
  std::vector<std::string> ReadyAddresses() const;

 private:
  struct CqTag {
    enum class Kind { kStateWatch, kSweep } kind;
  };
  struct StateWatch : CqTag {
    std::weak_ptr<BackendConn> conn;
  };
  struct Waiter {
    std::shared_ptr<UnaryCall> call;
    std::unique_ptr<grpc::Alarm> alarm;
  };

  std::int64_t NowNs() const;
  std::shared_ptr<BackendConn> OpenLocked(const std::string& address);
  void WatchLocked(StateWatch* watch, BackendConn& conn, grpc_connectivity_state last);
  void RebuildReadyLocked();
  bool AllFailingLocked() const;
  void Send(const std::shared_ptr<UnaryCall>& call, std::shared_ptr<BackendConn> conn);
  void OnCallDone(UnaryCall& call, const grpc::Status& status);
  void MaybeReportStats(std::int64_t now_ns);
  void RunWatcher();
  void OnStateChange(StateWatch* watch);
  void SweepExpiredWaiters();
  static void Fail(const std::shared_ptr<UnaryCall>& call, CallStatus status);

  const Options options_;
  const std::int64_t created_ns_;
  grpc::CompletionQueue cq_;
  CqTag sweep_tag_{CqTag::Kind::kSweep};

  mutable std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::map<std::string, std::shared_ptr<BackendConn>> conns_;
  std::vector<std::shared_ptr<BackendConn>> ready_;
  std::vector<Waiter> waiters_;
  std::mt19937_64 random_;
  std::int64_t next_channel_id_ = 1;
  bool stopping_ = false;

  std::atomic<std::int64_t> stat_stamp_ns_;
  std::thread watcher_;
};

}  // namespace vantor::rpcclient
