// One backend connection: gRPC over plaintext HTTP/2 to one address, on one event loop.
//
// The channel connects, reconnects as gRPC clients do (back-off from one second, times
// 1.6 with a fifth of jitter, up to two minutes; twenty seconds for a connection
// attempt), and tells its owner about each state change. Calls are sent from any
// thread; everything else happens on the channel's loop, where the owner also hears of
// each call's end. A call that starts on the loop's own thread costs no hand-off.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "lib/rpcclient/status.h"

namespace vantor::rpcclient {

class UnaryCall;
class H2Channel;

enum class ChannelState : std::uint8_t { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

// Hears from a channel, on the channel's loop.
class ChannelOwner {
 public:
  virtual void OnChannelState(H2Channel& channel, ChannelState state) = 0;
  // `call` has ended with `status` (the reply decoded when it is OK).
  virtual void OnCallDone(UnaryCall& call, CallStatus status) = 0;

 protected:
  ~ChannelOwner() = default;
};

class H2Channel final : public std::enable_shared_from_this<H2Channel> {
 public:
  // `address` is "host:port" (a name is resolved at each connection attempt) or
  // "unix:" and a socket path.
  H2Channel(boost::asio::io_context& loop, std::string address, ChannelOwner* owner);
  ~H2Channel();
  H2Channel(const H2Channel&) = delete;
  H2Channel& operator=(const H2Channel&) = delete;

  const std::string& Address() const noexcept { return address_; }
  boost::asio::io_context& Loop() noexcept { return loop_; }
  ChannelState State() const noexcept { return state_.load(std::memory_order_acquire); }

  // Starts connecting. Any thread, once.
  void Open();
  // Sends `call` (its deadline, metadata and method set); it ends through the owner.
  // Any thread.
  void Send(std::shared_ptr<UnaryCall> call);
  // Ends `call` with its cancellation status when it is on this channel. Any thread.
  void Cancel(std::shared_ptr<UnaryCall> call);
  // Ends the calls on the channel with Unavailable, closes the connection and stops
  // reconnecting. When it returns the owner hears nothing more. Any thread but the
  // loop's own must not hold anything the loop waits for.
  void Close();

 private:
  friend struct CallDeadline;

  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<std::string> Connect();
  boost::asio::awaitable<std::string> Serve();
  void StartSession();
  void EndSession(const std::string& why);
  void CloseOnLoop();
  void SetState(ChannelState state);

  void SendOnLoop(const std::shared_ptr<UnaryCall>& call);
  void CancelOnLoop(UnaryCall& call);
  void OnDeadline(UnaryCall& call);
  void Finish(UnaryCall& call, CallStatus status);
  void FinishStream(UnaryCall& call, std::uint32_t error_code);
  void Release(UnaryCall& call);
  void ResetStream(UnaryCall& call);
  void Flush();

  // nghttp2 callbacks.
  static nghttp2_session_callbacks* Callbacks();
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t flags, void* user_data);
  static int OnDataChunk(nghttp2_session* session, std::uint8_t flags, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user_data);
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int OnFrameNotSent(nghttp2_session* session, const nghttp2_frame* frame, int error_code,
                            void* user_data);
  static int OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                           void* user_data);
  static ssize_t ReadRequest(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                             void* user_data);

  boost::asio::io_context& loop_;
  const std::string address_;
  std::string authority_;
  ChannelOwner* owner_;
  std::atomic<ChannelState> state_{ChannelState::kIdle};

  // Loop thread only.
  boost::asio::generic::stream_protocol::socket socket_;
  boost::asio::steady_timer pause_;
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
  bool session_ready_ = false;  // the server's settings arrived
  bool going_away_ = false;     // the server sent GOAWAY
  bool receiving_ = false;      // inside nghttp2_session_mem_recv
  bool writing_ = false;
  std::uint64_t generation_ = 0;  // of the connection; a write's completion checks it
  std::string failure_;           // why the last connection attempt or connection failed
  std::string out_;
  std::array<char, 64 * 1024> in_{};
  UnaryCall* first_ = nullptr;  // the calls with a stream, oldest first
  UnaryCall* last_ = nullptr;
  std::minstd_rand jitter_;
};

}  // namespace vantor::rpcclient
