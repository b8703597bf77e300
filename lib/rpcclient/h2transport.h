// One HTTP/2 connection of a backend channel: the socket, the nghttp2 session, the calls
// it carries and its keepalive watchdog. Everything runs on the channel's loop.
//
// A transport connects and shakes hands within a time limit (the server's SETTINGS must
// arrive in it), then carries calls until it becomes unusable: the server sent GOAWAY,
// the connection broke, or the peer stopped answering pings. After GOAWAY it goes on
// carrying the calls the server took and closes when the last one ends; the channel
// meanwhile makes a new one. A call that provably never reached the server (never
// written, refused with REFUSED_STREAM, or above GOAWAY's last stream) ends as
// unprocessed, so that the pool may send it again elsewhere.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/deadlinelist.h"
#include "lib/rpcclient/channelsettings.h"
#include "lib/rpcclient/h2clientsession.h"
#include "lib/rpcclient/status.h"

namespace vantor::rpcclient {

class UnaryCall;
class H2Transport;

// How a call left its transport.
enum class CallEnd : std::uint8_t {
  kProcessed,    // it reached the server, or may have: its status stands
  kUnprocessed,  // the server provably never saw it: it may be sent again
};

// Why a transport takes no more calls.
enum class TransportEnd : std::uint8_t {
  kGoaway,     // the server asked for a new connection; the calls it took go on
  kBroken,     // the connection failed or closed
  kUnanswered  // the peer stopped answering (keepalive)
};

// Hears from its transports, on the loop.
class TransportOwner {
 public:
  // The handshake finished: calls may be sent.
  virtual void OnTransportReady(H2Transport& transport) = 0;
  // The transport takes no new calls: the connection attempt failed (before ready), or
  // for the reason `end` (after ready). `why` words it.
  virtual void OnTransportUnusable(H2Transport& transport, TransportEnd end, const std::string& why) = 0;
  // The transport has ended every call and closed; nothing more comes from it.
  virtual void OnTransportClosed(H2Transport& transport) = 0;
  // `call` has ended with `status` (the reply decoded when it is OK).
  virtual void OnCallEnded(UnaryCall& call, CallStatus status, CallEnd end) = 0;

 protected:
  ~TransportOwner() = default;
};

class H2Transport final : public std::enable_shared_from_this<H2Transport> {
 public:
  using Endpoint = boost::asio::generic::stream_protocol::endpoint;

  // `address` names the backend in messages; `authority` goes into ":authority".
  // `clock` times the handshake limit and the keepalive; it must outlive the transport.
  H2Transport(boost::asio::io_context& loop, const std::string& address, const std::string& authority,
              const KeepaliveSettings& keepalive, const Clock& clock, TransportOwner* owner);
  ~H2Transport();
  H2Transport(const H2Transport&) = delete;
  H2Transport& operator=(const H2Transport&) = delete;

  // Connects to `endpoint` and shakes hands by `deadline`; then serves until unusable.
  // The owner hears OnTransportReady or OnTransportUnusable, and in the end
  // OnTransportClosed.
  void Start(const Endpoint& endpoint, SteadyClock::time_point deadline);

  // True between OnTransportReady and OnTransportUnusable.
  bool Usable() const noexcept { return usable_; }
  // The server ended the connection with GOAWAY ENHANCE_YOUR_CALM "too_many_pings".
  bool TooManyPings() const noexcept { return too_many_pings_; }

  // Sends `call` (its deadline, metadata and method set). Without room for another
  // stream under the server's limit it waits in line; its "grpc-timeout" is computed
  // when its HEADERS frame is built. A transport that is not usable ends it at once as
  // unprocessed.
  void Submit(const std::shared_ptr<UnaryCall>& call);
  // Ends `call` with its cancellation status, resetting its stream.
  void Cancel(UnaryCall& call);
  // The call's deadline has passed.
  void OnDeadline(UnaryCall& call);
  // Takes no more calls and closes once the calls it carries have ended.
  void Drain();
  // Ends every call with Unavailable ("the client connection is closing") and closes at
  // once. The owner hears nothing more, not even OnTransportClosed.
  void Close();

 private:
  boost::asio::awaitable<void> Run(Endpoint endpoint, SteadyClock::time_point deadline);
  boost::asio::awaitable<std::string> Connect(const Endpoint& endpoint);
  void StartSession();
  void BecomeUnusable(TransportEnd end, const std::string& why);
  void EndSession(const std::string& why);
  void CloseSocket();
  void MaybeCloseDrained();

  void SubmitNow(UnaryCall& call);
  void SubmitQueued();
  bool HasRoomForStream() const;
  void Link(UnaryCall& call, bool queued);
  void Unlink(UnaryCall& call);
  void Finish(UnaryCall& call, CallStatus status, CallEnd end = CallEnd::kProcessed);
  void EndEarly(UnaryCall& call, CallStatus status);
  void FinishStream(UnaryCall& call, std::uint32_t error_code);
  void Release(UnaryCall& call);
  void ResetStream(UnaryCall& call);
  void Flush();

  void ArmKeepalive();
  void OnKeepaliveTick();

  // nghttp2 callbacks.
  static nghttp2_session_callbacks* Callbacks();
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t flags, void* user_data);
  static int OnDataChunk(nghttp2_session* session, std::uint8_t flags, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user_data);
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int OnFrameNotSent(nghttp2_session* session, const nghttp2_frame* frame, int error_code,
                            void* user_data);
  static int OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                           void* user_data);
  static ssize_t ReadRequest(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                             void* user_data);

  boost::asio::io_context& loop_;
  DeadlineList& deadlines_;  // the loop's, looked up once: the lookup takes a lock
  const std::string address_;
  const std::string authority_;
  const KeepaliveSettings keepalive_;
  const Clock& clock_;
  TransportOwner* owner_;

  boost::asio::generic::stream_protocol::socket socket_;
  std::unique_ptr<ClockTimer> handshake_limit_;
  ClientSessionMemory session_memory_;  // outlives the session, which goes first
  nghttp2_session* session_ = nullptr;
  bool handshake_timed_out_ = false;
  bool usable_ = false;
  bool ended_ = false;   // unusable: no new calls; closes once the last call has ended
  bool closed_ = false;  // Close was called: tell the owner nothing more
  bool too_many_pings_ = false;
  bool receiving_ = false;  // inside nghttp2_session_mem_recv
  bool writing_ = false;
  std::string out_;
  std::array<char, 64 * 1024> in_{};

  // The calls with a stream, oldest first, and those waiting for room for one.
  UnaryCall* first_ = nullptr;
  UnaryCall* last_ = nullptr;
  UnaryCall* first_queued_ = nullptr;
  UnaryCall* last_queued_ = nullptr;
  std::uint32_t streams_ = 0;  // calls with a stream

  // Keepalive: one timer while calls are in flight. A ping goes out when nothing was
  // read during a whole period; its acknowledgement or any other read answers it.
  std::unique_ptr<ClockTimer> keepalive_timer_;
  bool keepalive_armed_ = false;
  bool ping_outstanding_ = false;
  std::uint64_t reads_ = 0;
  std::uint64_t reads_at_tick_ = 0;
  std::uint64_t frames_ = 0;  // frames received other than pings
  std::uint64_t frames_at_ping_ = 0;
  int pings_unanswered_by_frames_ = 0;
};

}  // namespace vantor::rpcclient
