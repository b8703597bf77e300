/*
 * Runs one HTTP/2 connection for unary gRPC calls on top of an nghttp2 session. Run connects,
 * opens the session and feeds it what the socket reads; the session's callbacks collect each reply
 * in its call's stream state and end the call through Finish. Submit gives a call a stream or a
 * place in the queue, and Flush carries the session's output to the socket. A call on the
 * connection is linked in one of two lists until Release takes it off. The server's first SETTINGS
 * make the connection usable, and BecomeUnusable or EndSession stops it taking calls for good.
 */
#include "lib/rpcclient/h2transport.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/awaitable.h"
#include "lib/base/bufferpool.h"
#include "lib/base/platform.h"
#include "lib/base/print.h"
#include "lib/rpcclient/grpcwire.h"
#include "lib/rpcclient/h2clientsession.h"
#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Our window for each stream: a reply of the largest accepted size never waits for a
// window update; the connection's window holds several of them.
constexpr std::int32_t kStreamWindow = static_cast<std::int32_t>(kMaxReplyMessageSize + kMessagePrefixSize);
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Written in one go; what is left waits for the write to finish.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Keepalive pings while the server sends nothing but their acknowledgements.
constexpr int kPingsPerQuietSpell = 2;

CallStatus Unavailable(std::string why) { return CallStatus::WithCode(Code::kUnavailable, std::move(why)); }

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Points at the caller's text without copying it. nghttp2 makes its own copy in
// nghttp2_submit_request, so name and value must stay alive until that returns. The casts only
// satisfy the field types.
nghttp2_nv Header(std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), flags};
}

std::string Millis(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + "ms"; }

// The status a stream reset by the server ends its call with, as gRPC clients map the
// HTTP/2 error codes.
CallStatus ResetStatus(std::uint32_t error_code) {
  // Codes without a case of their own end as internal: PROTOCOL_ERROR, which is 1, gives "stream
  // terminated by RST_STREAM with error code: 1".
  Code code = Code::kInternal;
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM:
      return Unavailable("the server refused the stream");
    case NGHTTP2_CANCEL:
      return CallStatus::WithCode(Code::kCanceled, "the server cancelled the stream");
    case NGHTTP2_ENHANCE_YOUR_CALM:
      code = Code::kResourceExhausted;
      break;
    case NGHTTP2_INADEQUATE_SECURITY:
      code = Code::kPermissionDenied;
      break;
    default:
      break;
  }
  return CallStatus::WithCode(code,
                              Sprintf("stream terminated by RST_STREAM with error code: %d", error_code));
}

}  // namespace

// Release clears the call's transport, so a deadline that comes due after the call left its
// connection does nothing. `self` shares ownership of the call (see Submit) and keeps it alive
// while it is ended.
void CallDeadline::Due(std::shared_ptr<DeadlineList::Entry> self) {
  if (H2Transport* transport = call->stream_.transport) transport->OnDeadline(*call);
  (void)self;
}

H2Transport::H2Transport(asio::io_context& loop, const std::string& address, const std::string& authority,
                         const KeepaliveSettings& keepalive, const Clock& clock, TransportOwner* owner)
    : loop_(loop),
      deadlines_(DeadlineList::Of(loop.get_executor())),
      address_(address),
      authority_(authority),
      keepalive_(keepalive),
      clock_(clock),
      owner_(owner),
      socket_(loop),
      handshake_limit_(clock.NewTimer(loop.get_executor())),
      keepalive_timer_(clock.NewTimer(loop.get_executor())) {}

H2Transport::~H2Transport() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// The spawned function holds the transport, which therefore lives until Run returns even if its
// owner lets go earlier. Run takes the endpoint by value because it goes on after this function
// has returned.
void H2Transport::Start(const Endpoint& endpoint, SteadyClock::time_point deadline) {
  asio::co_spawn(
      loop_, [self = shared_from_this(), endpoint, deadline] { return self->Run(endpoint, deadline); },
      asio::detached);
}

asio::awaitable<void> H2Transport::Run(Endpoint endpoint, SteadyClock::time_point deadline) {
  // The attempt's time limit covers the connect and the handshake; when it passes it
  // closes the socket, which ends whatever waits on it.
  handshake_limit_->WaitUntil(deadline, [self = shared_from_this()] {
    if (self->usable_ || self->ended_) return;
    // Closing the socket makes the pending connect or read fail with an error that says nothing of
    // the time limit; the flag lets the end of Run give the real reason.
    self->handshake_timed_out_ = true;
    self->CloseSocket();
  });
  std::string failure = co_await Connect(endpoint);
  if (failure.empty()) {
    StartSession();
    for (;;) {
      auto [read_error, size] = co_await socket_.async_read_some(asio::buffer(in_), kNoThrow);
      // Close ran during the wait: it has ended the calls and dropped the owner, so nothing is
      // left to report.
      if (closed_) break;
      if (read_error) {
        failure = read_error == asio::error::eof ? "the server closed the connection"
                                                 : "connection lost: " + read_error.message();
        break;
      }
      // Counts reads, not bytes; the keepalive compares it from tick to tick to see whether the
      // peer has been heard.
      ++reads_;
      // The callbacks run inside nghttp2_session_mem_recv, where nghttp2 must not be asked for
      // output. While this is set Flush and MaybeCloseDrained do nothing, and what the callbacks
      // queue is sent by the Flush below.
      receiving_ = true;
      const auto consumed =
          nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in_.data()), size);
      receiving_ = false;
      if (closed_) break;
      if (consumed < 0) {
        failure = std::string("http2 error: ") + nghttp2_strerror(static_cast<int>(consumed));
        break;
      }
      Flush();
      // nghttp2 wants neither direction once the session is finished, for example after a GOAWAY
      // when its last stream has closed.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        failure = "the server ended the connection";
        break;
      }
      // The last call may have ended in a callback, when MaybeCloseDrained had to hold back, so
      // the same condition is looked at again here.
      if (ended_ && first_ == nullptr && first_queued_ == nullptr) {
        failure = "the connection has drained";
        break;
      }
    }
  }
  handshake_limit_->Cancel();
  if (closed_) co_return;
  if (handshake_timed_out_)
    failure = "dial " + address_ + ": the connection and HTTP/2 handshake took longer than their time limit";
  // An end that was already announced (GOAWAY, Drain, an unanswered ping) is not announced twice.
  // Otherwise the owner first hears that the connection is unusable, then of the calls still in
  // flight, and last that the transport has closed.
  if (!ended_) BecomeUnusable(TransportEnd::kBroken, failure);
  EndSession(failure);
  if (owner_ != nullptr && !closed_) owner_->OnTransportClosed(*this);
}

// Returns the reason of the failure, or an empty string once connected.
asio::awaitable<std::string> H2Transport::Connect(const Endpoint& endpoint) {
  auto [connect_error] = co_await socket_.async_connect(endpoint, kNoThrow);
  if (closed_) co_return "the client connection is closing";
  if (connect_error) co_return "dial " + address_ + ": " + connect_error.message();
  // The options below exist for TCP only; a unix socket skips them.
  const int family = endpoint.protocol().family();
  if (family == AF_INET || family == AF_INET6) {
    boost::system::error_code ignored;
    // Otherwise a small frame could be held back until the peer acknowledges earlier data.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    platform::TcpKeepalive tcp;
    tcp.idle = keepalive_.tcp_idle;
    tcp.interval = keepalive_.tcp_interval;
    tcp.count = keepalive_.tcp_count;
    tcp.user_timeout = keepalive_.tcp_user_timeout;
    // Without these the connection still works; a vanished peer is then only noticed
    // by the pings.
    (void)platform::SetTcpKeepalive(socket_.native_handle(), tcp);
  }
  co_return std::string();
}

// One table serves the sessions of all transports: it is made on first use and kept for the life
// of the process. Each session passes its own transport as user data, which is how the static
// callbacks find their object.
nghttp2_session_callbacks* H2Transport::Callbacks() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    nghttp2_session_callbacks_new(&made);
    nghttp2_session_callbacks_set_on_header_callback(made, &H2Transport::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &H2Transport::OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, &H2Transport::OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(made, &H2Transport::OnFrameSend);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(made, &H2Transport::OnFrameNotSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, &H2Transport::OnStreamClose);
    return made;
  }();
  return callbacks;
}

void H2Transport::StartSession() {
  session_ =
      NewClientSession(Callbacks(), this, {kStreamWindow, kConnectionWindow, 16 * 1024}, &session_memory_);
  // Sends the preface and SETTINGS at once. Calls have to wait until the server's own SETTINGS
  // arrive, in OnFrameRecv.
  Flush();
}

// Stops new calls, ends the queued ones and tells the owner, all at most once. Calls that have a
// stream go on; the connection closes when the last of them is released.
void H2Transport::BecomeUnusable(TransportEnd end, const std::string& why) {
  if (ended_) return;
  const bool was_usable = usable_;
  // Set before any call ends, so that a call the owner submits again from its callback is turned
  // away here and cannot join the queue being emptied.
  ended_ = true;
  usable_ = false;
  // The calls still waiting for a stream never reached the server.
  while (first_queued_ != nullptr) {
    UnaryCall& call = *first_queued_;
    // Release drops the transport's reference, so this one keeps the call alive for Finish.
    std::shared_ptr<UnaryCall> hold = call.stream_.hold;
    Release(call);
    Finish(call, Unavailable(why), CallEnd::kUnprocessed);
  }
  // A connection that never became usable counts as broken, whatever ended it: Drain passes
  // kGoaway, yet during the handshake the owner hears kBroken.
  if (owner_ != nullptr) owner_->OnTransportUnusable(*this, was_usable ? end : TransportEnd::kBroken, why);
  MaybeCloseDrained();
}

void H2Transport::Drain() {
  BecomeUnusable(TransportEnd::kGoaway, "the client connection is draining");
  // An attempt still connecting has nothing to finish.
  if (session_ == nullptr) CloseSocket();
}

// Called whenever a call leaves. While a read is being processed it does nothing, since Run checks
// the same condition after the read.
void H2Transport::MaybeCloseDrained() {
  if (ended_ && first_ == nullptr && first_queued_ == nullptr && !receiving_ && session_ != nullptr) {
    // Sent what is still queued (a reset, say) first; the read loop then ends the session.
    Flush();
    CloseSocket();
  }
}

void H2Transport::Close() {
  if (closed_) return;
  // Comes before the owner is dropped, so that the owner still hears of each call that ends here.
  // After this function it hears nothing more.
  EndSession("the client connection is closing");
  closed_ = true;
  owner_ = nullptr;
  CloseSocket();
  handshake_limit_->Cancel();
  keepalive_timer_->Cancel();
}

// Pending operations on the socket end with an error; this is how Run learns that another method
// has given up the connection.
void H2Transport::CloseSocket() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void H2Transport::EndSession(const std::string& why) {
  ended_ = true;
  usable_ = false;
  keepalive_timer_->Cancel();
  // The session is taken away first and every call leaves the connection, so that a
  // call sent again elsewhere, or one started while the others end, never meets this
  // session; the session goes next and the holds on the calls last, so that nothing
  // the session may still call back about is gone while it goes.
  nghttp2_session* ending = std::exchange(session_, nullptr);
  std::vector<std::shared_ptr<UnaryCall>> unsent;
  std::vector<std::shared_ptr<UnaryCall>> sent;
  while (first_queued_ != nullptr) {
    unsent.push_back(first_queued_->stream_.hold);
    Release(*first_queued_);
  }
  while (first_ != nullptr) {
    UnaryCall& call = *first_;
    // A call that ended early stays linked until its stream closes. It has been reported already
    // and is only released here.
    if (call.stream_.phase == CallStream::Phase::kInFlight)
      (call.stream_.headers_sent ? sent : unsent).push_back(call.stream_.hold);
    // With session_ already null this only unlinks the call and drops its hold; it starts no
    // queued call and closes nothing.
    Release(call);
  }
  if (ending != nullptr) nghttp2_session_del(ending);
  for (auto& call : sent) Finish(*call, Unavailable(why));
  // Their HEADERS never left the session, so the owner may be told that the server did not see
  // them.
  for (auto& call : unsent) Finish(*call, Unavailable(why), CallEnd::kUnprocessed);
  // Closing the socket ends its pending write, which no longer reads the old buffer.
  CloseSocket();
  writing_ = false;
  out_ = std::string();
}

// Starts a write of what the session has queued, unless one is under way. The write reads out_
// until it completes, so out_ must not change before then; the completion handler calls Flush
// again for whatever was queued meanwhile.
void H2Transport::Flush() {
  if (writing_ || receiving_ || session_ == nullptr) return;
  out_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    // Builds the next frames, running ReadRequest and OnFrameSend on the way. The bytes are valid
    // only until the next call, hence the copy into out_.
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      CloseSocket();  // the read loop ends the session
      return;
    }
    if (size == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    // Checked after appending, so a batch may exceed the limit by its last piece: 60,000 bytes
    // gathered and a piece of 16,393 make 76,393, and the loop stops there.
    if (out_.size() >= kWriteBatch) break;
  }
  if (out_.empty()) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      // A write of a session that has ended since touches nothing.
                      if (self->session_ == nullptr) return;
                      self->writing_ = false;
                      if (ec) {
                        self->CloseSocket();
                        return;
                      }
                      self->Flush();
                    });
}

// Takes a new call onto the connection. It either ends at once (cancelled, or no usable
// connection), waits in the queue, or gets a stream and goes out.
void H2Transport::Submit(const std::shared_ptr<UnaryCall>& shared) {
  UnaryCall& call = *shared;
  CallStream& s = call.stream_;
  // A call that is in flight or done is left as it is, so it must be back in the new phase before
  // it is sent again.
  if (s.phase != CallStream::Phase::kNew) return;
  s.phase = CallStream::Phase::kInFlight;
  // The call may have been cancelled before it got here; it then ends without using a stream.
  if (const ContextError why = call.cancel_reason_.load(); why != ContextError::kNone) {
    Finish(call, CanceledStatus(why));
    return;
  }
  if (!usable_) {
    Finish(call, Unavailable("the connection is not ready"), CallEnd::kUnprocessed);
    return;
  }
  s.transport = this;
  // The lists and nghttp2's stream data hold plain pointers to the call. This reference keeps them
  // valid until Release.
  s.hold = shared;
  if (auto deadline = call.Deadline()) {
    s.deadline.call = &call;
    // Points to the entry inside the call but shares ownership of the whole call, so the entry
    // cannot be destroyed while the pointer is held.
    deadlines_.Add(std::shared_ptr<DeadlineList::Entry>(shared, &s.deadline), *deadline, loop_.get_executor(),
                   call.Ctx().Time());
  }
  // With calls already waiting a new one goes behind them even if a stream is free, so that calls
  // start in the order they came.
  if (first_queued_ != nullptr || !HasRoomForStream()) {
    Link(call, true);
    return;
  }
  SubmitNow(call);
  Flush();
  // The timer lapses when a tick finds the connection without calls (unless it also runs without
  // them), so a new call has to start it again.
  if (!keepalive_armed_) ArmKeepalive();
}

// streams_ also counts calls that ended early and whose streams have yet to close. With a limit of
// 100 the 101st call waits.
bool H2Transport::HasRoomForStream() const {
  return streams_ < nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

void H2Transport::SubmitQueued() {
  while (first_queued_ != nullptr && usable_ && HasRoomForStream()) {
    UnaryCall& call = *first_queued_;
    // Not Release: the transport keeps its hold on the call, which only moves from the queue to a
    // stream.
    Unlink(call);
    SubmitNow(call);
  }
}

void H2Transport::SubmitNow(UnaryCall& call) {
  CallStream& s = call.stream_;
  // Seven headers are fixed, and the timeout and credentials add up to three, so up to six
  // metadata entries fit without an allocation. A 17th header moves the whole list to `more`,
  // which is then the one submitted.
  std::array<nghttp2_nv, 16> fixed;
  std::vector<nghttp2_nv> more;
  std::size_t count = 0;
  std::vector<std::string> encoded;  // binary metadata values, rare
  auto add = [&](std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    if (count < fixed.size()) {
      fixed[count++] = Header(name, value, flags);
      return;
    }
    if (more.empty()) more.assign(fixed.begin(), fixed.end());
    more.push_back(Header(name, value, flags));
    ++count;
  };
  // HTTP/2 requires the headers that begin with a colon to come before the others.
  add(":method", "POST");
  add(":scheme", "http");
  add(":path", *call.wire_method_);
  add(":authority", authority_);
  add("te", "trailers");
  add("content-type", "application/grpc");
  add("user-agent", "vantor-rpcclient/1.0");
  // Declared outside the block below because the header list points at its text until the request
  // is submitted.
  std::string timeout;
  if (auto deadline = call.Deadline()) {
    // What is left now, as the HEADERS frame is built, not when the call was queued.
    s.sent_timeout = *deadline - call.Ctx().Time().Now();
    timeout = EncodeTimeout(s.sent_timeout);
    // Its value differs from call to call, so it stays out of the compression table:
    // indexed, each call would add an entry that no later call can use, push out the
    // entries that do repeat, and lengthen the encoder's search for every other header.
    add("grpc-timeout", timeout, NGHTTP2_NV_FLAG_NO_INDEX);
  }
  const auto& metadata = call.Ctx().Metadata();
  for (const auto& [key, value] : metadata) {
    if (IsBinaryKey(key)) {
      // Room for all the values up front: a vector that grew would move its strings, and the
      // headers already added point into them.
      encoded.reserve(metadata.size());
      encoded.push_back(Base64NoPadding(value));
      add(key, encoded.back());
    } else if (key == "traceparent") {
      // A value that never repeats: kept out of the compression table, where each one
      // would only push out entries that do repeat (and cost the table an allocation).
      add(key, value, NGHTTP2_NV_FLAG_NO_INDEX);
    } else {
      add(key, value);
    }
  }
  if (!call.auth_app_.empty()) {
    add("app", call.auth_app_);
    add("token", call.auth_token_);
  }

  // ByteSizeLong also stores the sizes that SerializeWithCachedSizesToArray relies on in
  // ReadRequest, so the request must not change between the two.
  s.request_size = call.Request().ByteSizeLong();
  nghttp2_data_provider body;
  body.source.ptr = &call;
  // Not called here but when nghttp2 builds the DATA frames, during a Flush; the call must stay
  // alive until then.
  body.read_callback = &H2Transport::ReadRequest;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, more.empty() ? fixed.data() : more.data(),
                                                 count, &body, &call);
  if (id < 0) {
    const std::string why = std::string("the connection refused a new stream: ") + nghttp2_strerror(id);
    std::shared_ptr<UnaryCall> hold = s.hold;
    Release(call);
    Finish(call, Unavailable(why), CallEnd::kUnprocessed);
    // Stream numbers used up: this connection drains, the next one starts afresh.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) BecomeUnusable(TransportEnd::kGoaway, why);
    return;
  }
  s.stream_id = id;
  Link(call, false);
}

// Appends a call that is in neither list to the queue or to the calls with a stream. The links are
// part of the call, so this allocates nothing and Unlink needs no search.
void H2Transport::Link(UnaryCall& call, bool queued) {
  CallStream& s = call.stream_;
  s.queued = queued;
  UnaryCall*& first = queued ? first_queued_ : first_;
  UnaryCall*& last = queued ? last_queued_ : last_;
  s.earlier = last;
  s.later = nullptr;
  (last != nullptr ? last->stream_.later : first) = &call;
  last = &call;
  if (!queued) ++streams_;
}

// `queued` tells which list the call is in, so it must not change between Link and Unlink. With A,
// B and C linked, taking B out makes C follow A and A precede C; taking A out makes B the first.
void H2Transport::Unlink(UnaryCall& call) {
  CallStream& s = call.stream_;
  UnaryCall*& first = s.queued ? first_queued_ : first_;
  UnaryCall*& last = s.queued ? last_queued_ : last_;
  (s.earlier != nullptr ? s.earlier->stream_.later : first) = s.later;
  (s.later != nullptr ? s.later->stream_.earlier : last) = s.earlier;
  s.earlier = s.later = nullptr;
  if (!s.queued) --streams_;
  s.queued = false;
}

// Writes the next piece of the framed request into nghttp2's buffer and returns its size. `length`
// is the most that may be written now, and the EOF flag on the last piece ends our side of the
// stream.
ssize_t H2Transport::ReadRequest(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto& call = *static_cast<UnaryCall*>(source->ptr);
  CallStream& s = call.stream_;
  const std::size_t framed = kMessagePrefixSize + s.request_size;
  if (!s.request_written && s.request.empty() && length >= framed) {
    // The usual case: the whole message fits the frame, so it is written there.
    WriteMessagePrefix(reinterpret_cast<char*>(buf), static_cast<std::uint32_t>(s.request_size));
    call.Request().SerializeWithCachedSizesToArray(buf + kMessagePrefixSize);
    s.request_written = true;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(framed);
  }
  // A message too large for one frame is serialized once into s.request and sent from there. A
  // buffer that is not empty also keeps later calls on this path, even when `length` grows.
  if (s.request.empty()) {
    s.request.resize(framed);
    WriteMessagePrefix(s.request.data(), static_cast<std::uint32_t>(s.request_size));
    call.Request().SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(s.request.data()) +
                                                   kMessagePrefixSize);
  }
  // A framed message of 40,005 bytes with 16,384 allowed each time goes out as 16,384, 16,384 and
  // 7,237 bytes; the last piece carries the EOF flag.
  const std::size_t n = std::min(length, s.request.size() - s.request_sent);
  std::memcpy(buf, s.request.data() + s.request_sent, n);
  s.request_sent += n;
  if (s.request_sent == s.request.size()) {
    s.request_written = true;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

// Leading headers and trailers both arrive here, so a status is picked up from either. Headers for
// a call that has already ended are dropped while its stream waits to close.
int H2Transport::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr || call->stream_.phase != CallStream::Phase::kInFlight) return 0;
  CallStream& s = call->stream_;
  const std::string_view key = View(name, namelen);
  const std::string_view text = View(value, valuelen);
  if (key == ":status") {
    // A value that does not parse becomes 0, which FinishStream treats like any status other than
    // 200.
    s.http_status = ParseStatusValue(text).value_or(0);
  } else if (key == "content-type") {
    // A prefix match, so that "application/grpc+proto" counts too.
    s.grpc_content = text.starts_with("application/grpc");
  } else if (key == "grpc-status") {
    s.grpc_status = ParseStatusValue(text).value_or(static_cast<int>(Code::kUnknown));
  } else if (key == "grpc-message") {
    s.grpc_message = PercentDecode(text);
  }
  return 0;
}

// Collects the one reply message of a call, whose five-byte prefix and body may be split anywhere
// between chunks, and decodes it as soon as it is complete.
int H2Transport::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t len, void* user_data) {
  auto* self = static_cast<H2Transport*>(user_data);
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr || call->stream_.phase != CallStream::Phase::kInFlight) return 0;
  CallStream& s = call->stream_;
  // The buffer is emptied once a message is complete, so any data after that belongs to something
  // beyond the first message.
  if (s.reply_seen && s.reply.empty()) {
    s.reply_invalid = true;  // a second message on a unary call
    return 0;
  }
  // The message is decoded straight from the frame when one frame holds all of it;
  // otherwise its pieces are gathered into one buffer of the size its prefix announces.
  std::string_view message = View(data, len);
  if (!s.reply.empty() || message.size() < kMessagePrefixSize) {
    s.reply.append(message);
    message = s.reply;
    if (message.size() < kMessagePrefixSize) return 0;
  }
  const auto* prefix = reinterpret_cast<const std::uint8_t*>(message.data());
  // The length is big-endian after the flag byte: the prefix 0, 0, 0, 1, 44 announces 1 * 256 + 44
  // = 300 bytes.
  const std::size_t length = (std::size_t{prefix[1]} << 24) | (std::size_t{prefix[2]} << 16) |
                             (std::size_t{prefix[3]} << 8) | std::size_t{prefix[4]};
  // Checked before a buffer is made, as four bytes can announce almost 4 GiB. The call ends now,
  // while its stream stays linked until the reset closes it; later chunks are ignored because the
  // call is done.
  if (length > kMaxReplyMessageSize) {
    self->ResetStream(*call);
    self->Finish(*call, CallStatus::WithCode(Code::kResourceExhausted,
                                             Sprintf("grpc: received message larger than max (%d vs. %d)",
                                                     length, kMaxReplyMessageSize)));
    return 0;
  }
  if (message.size() < kMessagePrefixSize + length) {
    // Makes room for the whole message at once, so later chunks append without reallocating. For a
    // body of 20,000 bytes, a first chunk of 16,384 is stored in a buffer for 20,005, and the next
    // 3,621 complete it.
    if (s.reply.capacity() < kMessagePrefixSize + length) {
      std::string gathered = BufferPool::Take(kMessagePrefixSize + length);
      // `message` may be a view of s.reply, so it is copied before that buffer goes back to the
      // pool.
      gathered.assign(message);
      BufferPool::Give(std::move(s.reply));
      s.reply = std::move(gathered);
    } else if (s.reply.empty()) {
      s.reply.assign(message);
    }
    return 0;
  }
  s.reply_seen = true;
  s.reply_size = length;
  // Only a single message with a zero flag byte (not compressed) is decoded.
  if (message.size() > kMessagePrefixSize + length || prefix[0] != 0) {
    s.reply_invalid = true;
  } else {
    call->TakeReplyStorage();
    s.reply_decoded =
        call->Reply().ParseFromArray(message.data() + kMessagePrefixSize, static_cast<int>(length));
    s.reply_invalid = !s.reply_decoded;
  }
  BufferPool::Give(std::move(s.reply));
  // `message` may have pointed into this buffer, so it is given up only after decoding. The new
  // empty string is what the test for a second message relies on.
  s.reply = std::string();
  return 0;
}

int H2Transport::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Transport*>(user_data);
  // Pings and their acknowledgements do not count as something the server sent, because they do
  // not clear its count of our pings.
  if (frame->hd.type != NGHTTP2_PING) ++self->frames_;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // An acknowledgement of our own SETTINGS says nothing of the server's; its first real
      // SETTINGS frame completes the handshake.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 || self->ended_) break;
      if (!self->usable_) {
        // Set before the owner is told, so that it can submit calls from its callback. They are
        // sent once this read has been processed.
        self->usable_ = true;
        self->handshake_limit_->Cancel();
        if (self->keepalive_.without_calls) self->ArmKeepalive();
        if (self->owner_ != nullptr) self->owner_->OnTransportReady(*self);
      } else {
        self->SubmitQueued();  // the server may allow more streams now
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) self->ping_outstanding_ = false;
      break;
    case NGHTTP2_GOAWAY: {
      // The calls the server took finish here; the streams above its last one were
      // closed unseen (REFUSED_STREAM) and go elsewhere, as do the calls still queued.
      const auto& goaway = frame->goaway;
      // The debug data is not null-terminated, so its length has to go with it.
      const std::string_view debug(reinterpret_cast<const char*>(goaway.opaque_data), goaway.opaque_data_len);
      std::string why = Sprintf("the server sent GOAWAY (error code %d", goaway.error_code);
      if (!debug.empty()) why += ", " + std::string(debug);
      why += ")";
      // Set before BecomeUnusable, so that it already holds when the owner hears of the end.
      self->too_many_pings_ = goaway.error_code == NGHTTP2_ENHANCE_YOUR_CALM && debug == "too_many_pings";
      self->BecomeUnusable(TransportEnd::kGoaway, why);
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Transport::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* call =
          static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id)))
    call->stream_.headers_sent = true;
  return 0;
}

// A request that nghttp2 gave up before sending ends as unprocessed. A call that had already ended
// is just taken off the connection.
int H2Transport::OnFrameNotSent(nghttp2_session* session, const nghttp2_frame* frame, int error_code,
                                void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<H2Transport*>(user_data);
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr) return 0;
  std::shared_ptr<UnaryCall> hold = call->stream_.hold;
  const bool in_flight = call->stream_.phase == CallStream::Phase::kInFlight;
  self->Release(*call);
  if (in_flight)
    self->Finish(*call, Unavailable(std::string("the request was not sent: ") + nghttp2_strerror(error_code)),
                 CallEnd::kUnprocessed);
  return 0;
}

// A complete reply and a reset by either side both lead here. A call that ended early has been
// reported before, and only its place on the connection is given up now.
int H2Transport::OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data) {
  auto* self = static_cast<H2Transport*>(user_data);
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) return 0;
  std::shared_ptr<UnaryCall> hold = call->stream_.hold;
  const bool in_flight = call->stream_.phase == CallStream::Phase::kInFlight;
  // The call leaves the connection before it ends, so that it may be sent again.
  self->Release(*call);
  if (in_flight) self->FinishStream(*call, error_code);
  return 0;
}

// Turns what the stream gathered into the call's status. The server's own gRPC status decides
// first, even when the stream was reset after it; without one the reset code is used, then the
// HTTP status, then the content type. A proxy's plain 503 thus ends with the code that
// CodeFromHttpStatus gives for 503.
void H2Transport::FinishStream(UnaryCall& call, std::uint32_t error_code) {
  CallStream& s = call.stream_;
  if (s.grpc_status) {
    if (*s.grpc_status != 0) {
      Finish(call, CallStatus::WithCode(*s.grpc_status, std::move(s.grpc_message)));
    } else if (!s.reply_seen && s.reply.empty()) {
      Finish(call, CallStatus::WithCode(Code::kInternal, "the reply carries no message"));
    } else if (!s.reply_decoded) {
      Finish(call, CallStatus::WithCode(Code::kInternal, "failed to decode the reply message"));
    } else if (s.reply_invalid) {
      Finish(call, CallStatus::WithCode(Code::kInternal, "the reply is not one uncompressed message"));
    } else {
      Finish(call, CallStatus::Ok());
    }
    return;
  }
  if (error_code == NGHTTP2_REFUSED_STREAM) {
    // Refused, or above the last stream of the server's GOAWAY: the server never
    // processed it.
    Finish(call, ResetStatus(error_code), CallEnd::kUnprocessed);
  } else if (error_code != NGHTTP2_NO_ERROR) {
    Finish(call, ResetStatus(error_code));
  } else if (s.http_status != 200) {
    Finish(call, CallStatus::WithCode(
                     CodeFromHttpStatus(s.http_status),
                     Sprintf("unexpected HTTP status code received from server: %d", s.http_status)));
  } else if (!s.grpc_content) {
    Finish(call, CallStatus::WithCode(Code::kUnknown, "the server's reply is not a gRPC reply"));
  } else {
    Finish(call, CallStatus::WithCode(Code::kInternal, "the server closed the stream without a status"));
  }
}

// Ends the call for its owner but leaves it linked: a call with a stream stays until Release. The
// phase changes first, so that callbacks for the stream ignore the call, and the owner is told
// last.
void H2Transport::Finish(UnaryCall& call, CallStatus status, CallEnd end) {
  CallStream& s = call.stream_;
  s.phase = CallStream::Phase::kDone;
  if (s.deadline.call != nullptr) deadlines_.Remove(s.deadline);
  if (owner_ != nullptr) owner_->OnCallEnded(call, std::move(status), end);
}

// Takes the call off the connection, once: a call without a hold has left already. What it makes
// room for happens here too, either the start of queued calls or the close of a drained
// connection.
void H2Transport::Release(UnaryCall& call) {
  CallStream& s = call.stream_;
  if (!s.hold) return;
  // Read before Unlink, which clears `queued`.
  const bool had_stream = !s.queued;
  Unlink(call);
  // Later callbacks for this stream then find no call instead of a pointer that may have gone
  // stale.
  if (session_ != nullptr && s.stream_id > 0)
    nghttp2_session_set_stream_user_data(session_, s.stream_id, nullptr);
  s.transport = nullptr;
  // Empties s.hold at once but keeps the call alive until this function returns.
  std::shared_ptr<UnaryCall> hold = std::move(s.hold);
  if (had_stream && session_ != nullptr) SubmitQueued();
  MaybeCloseDrained();
}

// Only queues the reset; it leaves with the next Flush, and the close of the stream then releases
// the call.
void H2Transport::ResetStream(UnaryCall& call) {
  if (session_ != nullptr && call.stream_.stream_id > 0 && !call.stream_.queued)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_.stream_id, NGHTTP2_CANCEL);
}

void H2Transport::Cancel(UnaryCall& call) {
  CallStream& s = call.stream_;
  // The call may have ended, or moved to another connection, before the cancellation got here.
  if (s.phase != CallStream::Phase::kInFlight || s.transport != this) return;
  EndEarly(call, CanceledStatus(call.cancel_reason_.load()));
}

void H2Transport::OnDeadline(UnaryCall& call) {
  CallStream& s = call.stream_;
  if (s.phase != CallStream::Phase::kInFlight || s.transport != this) return;
  EndEarly(call, CanceledStatus(ContextError::kDeadlineExceeded));
}

// Ends a call without waiting for the server. A queued call leaves at once; one with a stream is
// reported now and stays linked until its reset has closed the stream.
void H2Transport::EndEarly(UnaryCall& call, CallStatus status) {
  std::shared_ptr<UnaryCall> hold = call.stream_.hold;
  if (call.stream_.queued) {
    Release(call);
  } else {
    ResetStream(call);  // the stream's close releases the call
  }
  Finish(call, std::move(status));
  Flush();
}

// Starts the next wait; a time of zero or less turns the pings off. With a time of 30 s and a
// timeout of 10 s, a silent connection is pinged after 30 s and given up at 40 s.
void H2Transport::ArmKeepalive() {
  if (keepalive_.time.count() <= 0 || session_ == nullptr) return;
  keepalive_armed_ = true;
  // The tick compares against this to tell whether anything was read during the wait.
  reads_at_tick_ = reads_;
  keepalive_timer_->WaitUntil(clock_.Now() + (ping_outstanding_ ? keepalive_.timeout : keepalive_.time),
                              [self = shared_from_this()] {
                                self->keepalive_armed_ = false;
                                self->OnKeepaliveTick();
                              });
}

void H2Transport::OnKeepaliveTick() {
  if (session_ == nullptr) return;
  const bool heard = reads_ != reads_at_tick_;
  if (ping_outstanding_) {
    if (!heard) {
      const std::string why = "keepalive ping not acknowledged within " + Millis(keepalive_.timeout);
      // The owner hears kUnanswered and the queued calls end first, then EndSession ends those in
      // flight. Closing the socket there also ends Run's read, and Run then reports the transport
      // closed.
      BecomeUnusable(TransportEnd::kUnanswered, why);
      EndSession(why);
      return;
    }
    ping_outstanding_ = false;  // anything read shows the peer is there
  }
  const bool busy = first_ != nullptr || first_queued_ != nullptr;
  if (!busy && !keepalive_.without_calls) return;  // armed again by the next call
  // Any frame other than a ping since our last one starts a new quiet spell with its full number
  // of pings.
  if (frames_ != frames_at_ping_) pings_unanswered_by_frames_ = 0;
  // Servers count pings that come while they send nothing and close the connection
  // after a few ("too_many_pings"); what they send clears the count. So a long quiet
  // call gets two pings, and the next ones wait for the server to send something.
  if (!heard && pings_unanswered_by_frames_ < kPingsPerQuietSpell) {
    ping_outstanding_ = true;
    ++pings_unanswered_by_frames_;
    frames_at_ping_ = frames_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    Flush();
  }
  // Armed even when no ping was sent, so that the connection is looked at again after the next
  // wait.
  ArmKeepalive();
}

}  // namespace vantor::rpcclient
