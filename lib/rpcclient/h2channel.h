// One backend address: gRPC over plaintext HTTP/2, on one event loop.
//
// The channel keeps one usable connection (an H2Transport) to its address. It connects
// as gRPC clients do: a name is resolved at each attempt and its addresses are tried in
// turn, each with its share of the attempt's time limit, which also covers the HTTP/2
// handshake; a failed attempt is tried again after a back-off (see ChannelSettings). A
// connection that was ready and went away (lost, or the server's GOAWAY) is made again
// at once, while the old one finishes the calls the server took; one whose peer stopped
// answering pings puts the channel in transient failure first. The channel tells its
// owner of each state change, with the reason of a failure.
//
// Calls are sent from any thread; everything else happens on the channel's loop, where
// the owner also hears of each call's end. A call that starts on the loop's own thread
// costs no hand-off.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/rpcclient/channelsettings.h"
#include "lib/rpcclient/h2transport.h"
#include "lib/rpcclient/status.h"

namespace vantor::rpcclient {

class UnaryCall;
class H2Channel;

enum class ChannelState : std::uint8_t { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

// Hears from a channel, on the channel's loop.
class ChannelOwner {
 public:
  // The channel's state changed; `why` says why a connection failed or went away.
  virtual void OnChannelState(H2Channel& channel, ChannelState state, const std::string& why) = 0;
  // `call` has ended with `status` (the reply decoded when it is OK). An unprocessed
  // call never reached the server.
  virtual void OnCallDone(UnaryCall& call, CallStatus status, CallEnd end) = 0;

 protected:
  ~ChannelOwner() = default;
};

class H2Channel final : public std::enable_shared_from_this<H2Channel>, private TransportOwner {
 public:
  // `address` is "host:port" (a name is resolved at each connection attempt) or
  // "unix:" and a socket path. `clock` times the attempts, the back-off and the
  // keepalive; it must outlive the channel.
  H2Channel(boost::asio::io_context& loop, std::string address, const ChannelSettings& settings,
            const Clock& clock, ChannelOwner* owner);
  ~H2Channel();
  H2Channel(const H2Channel&) = delete;
  H2Channel& operator=(const H2Channel&) = delete;

  const std::string& Address() const noexcept { return address_; }
  boost::asio::io_context& Loop() noexcept { return loop_; }
  ChannelState State() const noexcept { return state_.load(std::memory_order_acquire); }

  // Starts connecting. Any thread, once.
  void Open();
  // Sends `call` (its deadline, metadata and method set) on the ready connection; it
  // ends through the owner, as unprocessed when no connection is ready. Any thread;
  // `defer` sends from the loop's queue even when called on the loop.
  void Send(std::shared_ptr<UnaryCall> call, bool defer = false);
  // Ends `call` with its cancellation status when it is on this channel. Any thread.
  void Cancel(std::shared_ptr<UnaryCall> call);
  // Stops connecting and takes no new calls; the calls in flight finish on their
  // connections, which then close. The owner then hears kShutdown. Any thread.
  void Drain();
  // Ends the calls on the channel with Unavailable, closes its connections and stops
  // reconnecting. When it returns the owner hears nothing more. Any thread but the
  // loop's own must not hold anything the loop waits for.
  void Close();

 private:
  void Connect();
  void TryNextEndpoint(const std::string& failure);
  void AttemptFailed(const std::string& failure);
  void SetState(ChannelState state, const std::string& why = std::string());
  void SendOnLoop(const std::shared_ptr<UnaryCall>& call);
  void CancelOnLoop(UnaryCall& call);
  void DrainOnLoop();
  void CloseOnLoop();
  void MaybeShutDown();

  void OnTransportReady(H2Transport& transport) override;
  void OnTransportUnusable(H2Transport& transport, TransportEnd end, const std::string& why) override;
  void OnTransportClosed(H2Transport& transport) override;
  void OnCallEnded(UnaryCall& call, CallStatus status, CallEnd end) override;

  boost::asio::io_context& loop_;
  const std::string address_;
  const std::string authority_;
  const ChannelSettings settings_;
  const Clock& clock_;
  ChannelOwner* owner_;
  std::atomic<ChannelState> state_{ChannelState::kIdle};

  // Loop thread only.
  boost::asio::ip::tcp::resolver resolver_;
  std::unique_ptr<ClockTimer> pause_;                   // the back-off between attempts
  std::shared_ptr<H2Transport> connecting_;             // the attempt in progress
  std::shared_ptr<H2Transport> current_;                // the ready connection
  std::vector<std::shared_ptr<H2Transport>> draining_;  // unusable, finishing their calls
  std::vector<H2Transport::Endpoint> endpoints_;        // of the attempt in progress
  std::size_t next_endpoint_ = 0;
  SteadyClock::time_point attempt_deadline_{};
  std::uint64_t attempt_ = 0;  // a resolution's answer checks it
  std::chrono::duration<double, std::milli> backoff_;
  std::chrono::milliseconds keepalive_time_;  // doubled when the server finds pings too many
  std::string failure_;                       // why the last attempt or connection failed
  bool draining_channel_ = false;
  bool closed_ = false;
  std::minstd_rand jitter_;
};

}  // namespace vantor::rpcclient
