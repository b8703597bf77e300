#include "lib/rpcclient/h2channel.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <string_view>
#include <vector>

#include "lib/base/print.h"
#include "lib/rpcclient/grpcwire.h"
#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Reconnection as gRPC clients do it.
constexpr auto kInitialBackoff = 1000ms;
constexpr double kBackoffMultiplier = 1.6;
constexpr double kBackoffJitter = 0.2;
constexpr auto kMaxBackoff = 120'000ms;
constexpr auto kConnectTimeout = 20s;

// Our window for each stream: a reply of the largest accepted size never waits for a
// window update; the connection's window holds several of them.
constexpr std::int32_t kStreamWindow = static_cast<std::int32_t>(kMaxReplyMessageSize + kMessagePrefixSize);
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Written in one go; what is left waits for the write to finish.
constexpr std::size_t kWriteBatch = 64 * 1024;

CallStatus CanceledStatus(ContextError why) {
  if (why == ContextError::kDeadlineExceeded)
    return CallStatus::WithCode(Code::kDeadlineExceeded, std::string(ContextErrorText(why)));
  return CallStatus::WithCode(Code::kCanceled, std::string(ContextErrorText(ContextError::kCanceled)));
}

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// "host:port" split for the resolver; brackets around an IPv6 host are dropped.
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), "443"};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(address.substr(colon + 1))};
}

std::string_view UnixPath(std::string_view address) {
  if (!address.starts_with("unix:")) return {};
  std::string_view path = address.substr(5);
  if (path.starts_with("//")) path.remove_prefix(2);
  return path;
}

}  // namespace

void CallDeadline::Due(std::shared_ptr<DeadlineList::Entry> self) {
  if (auto owner = channel.lock()) owner->OnDeadline(*call);
  (void)self;
}

H2Channel::H2Channel(asio::io_context& loop, std::string address, ChannelOwner* owner)
    : loop_(loop),
      address_(std::move(address)),
      owner_(owner),
      socket_(loop),
      pause_(loop),
      jitter_(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {
  authority_ = UnixPath(address_).empty() ? address_ : "localhost";
}

H2Channel::~H2Channel() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  while (first_ != nullptr) Release(*first_);
}

void H2Channel::Open() {
  asio::post(loop_, [self = shared_from_this()] {
    asio::co_spawn(
        self->loop_, [self]() { return self->Run(); }, asio::detached);
  });
}

void H2Channel::Send(std::shared_ptr<UnaryCall> call) {
  if (loop_.get_executor().running_in_this_thread()) {
    SendOnLoop(call);
  } else {
    asio::post(loop_, [self = shared_from_this(), call = std::move(call)] { self->SendOnLoop(call); });
  }
}

void H2Channel::Cancel(std::shared_ptr<UnaryCall> call) {
  asio::post(loop_, [self = shared_from_this(), call = std::move(call)] { self->CancelOnLoop(*call); });
}

void H2Channel::Close() {
  if (loop_.get_executor().running_in_this_thread() || loop_.stopped()) {
    CloseOnLoop();
    return;
  }
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(loop_, [self = shared_from_this(), &closed] {
    self->CloseOnLoop();
    closed.set_value();
  });
  // A loop that stops before running the close leaves nothing running to hear from.
  while (done.wait_for(10ms) != std::future_status::ready) {
    if (loop_.stopped()) return;
  }
}

void H2Channel::CloseOnLoop() {
  if (closed_) return;
  closed_ = true;
  EndSession("the client connection is closing");
  owner_ = nullptr;
  boost::system::error_code ignored;
  socket_.close(ignored);
  pause_.cancel();
  state_.store(ChannelState::kShutdown, std::memory_order_release);
}

void H2Channel::SetState(ChannelState state) {
  if (closed_) return;
  state_.store(state, std::memory_order_release);
  if (owner_ != nullptr) owner_->OnChannelState(*this, state);
}

asio::awaitable<void> H2Channel::Run() {
  auto backoff = std::chrono::duration<double, std::milli>(kInitialBackoff);
  while (!closed_) {
    SetState(ChannelState::kConnecting);
    std::string failure = co_await Connect();
    if (closed_) break;
    if (failure.empty()) {
      failure = co_await Serve();
      if (closed_) break;
      if (session_ready_) {
        // A connection that was ready and went away is tried again at once.
        backoff = kInitialBackoff;
        EndSession(failure);
        failure_ = failure;
        SetState(ChannelState::kIdle);
        continue;
      }
      EndSession(failure);
    }
    failure_ = "connection error: " + failure;
    SetState(ChannelState::kTransientFailure);
    std::uniform_real_distribution<double> spread(1 - kBackoffJitter, 1 + kBackoffJitter);
    pause_.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(backoff * spread(jitter_)));
    (void)co_await pause_.async_wait(kNoThrow);
    backoff = std::min<std::chrono::duration<double, std::milli>>(backoff * kBackoffMultiplier, kMaxBackoff);
  }
}

asio::awaitable<std::string> H2Channel::Connect() {
  boost::system::error_code ec;
  socket_.close(ec);
  std::vector<asio::generic::stream_protocol::endpoint> endpoints;
  const bool local = !UnixPath(address_).empty();
  if (local) {
    endpoints.emplace_back(asio::local::stream_protocol::endpoint(std::string(UnixPath(address_))));
  } else {
    auto [host, port] = SplitHostPort(address_);
    asio::ip::tcp::resolver resolver(loop_);
    auto [resolve_error, results] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (resolve_error) co_return "dial tcp " + address_ + ": " + resolve_error.message();
    for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
  }
  // One timer bounds the whole attempt; when it fires it closes the socket, which ends
  // the pending connect. What it shares with the attempt outlives both.
  struct Attempt {
    bool over = false;
    bool timed_out = false;
  };
  auto attempt = std::make_shared<Attempt>();
  asio::steady_timer limit(loop_);
  limit.expires_after(kConnectTimeout);
  limit.async_wait([self = shared_from_this(), attempt](const boost::system::error_code& wait_error) {
    if (wait_error || attempt->over) return;
    attempt->timed_out = true;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
  std::string failure = "dial " + address_ + ": no address";
  for (const auto& endpoint : endpoints) {
    socket_.close(ec);
    auto [connect_error] = co_await socket_.async_connect(endpoint, kNoThrow);
    if (closed_) {
      attempt->over = true;
      co_return "the client connection is closing";
    }
    if (attempt->timed_out) {
      failure = "dial " + address_ + ": i/o timeout";
      break;
    }
    if (!connect_error) {
      attempt->over = true;
      if (!local) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::string();
    }
    failure = "dial " + address_ + ": " + connect_error.message();
  }
  attempt->over = true;
  socket_.close(ec);
  co_return failure;
}

nghttp2_session_callbacks* H2Channel::Callbacks() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    nghttp2_session_callbacks_new(&made);
    nghttp2_session_callbacks_set_on_header_callback(made, &H2Channel::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &H2Channel::OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, &H2Channel::OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(made, &H2Channel::OnFrameNotSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, &H2Channel::OnStreamClose);
    return made;
  }();
  return callbacks;
}

void H2Channel::StartSession() {
  session_ready_ = false;
  going_away_ = false;
  nghttp2_session_client_new(&session_, Callbacks(), this);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16 * 1024},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  Flush();
}

asio::awaitable<std::string> H2Channel::Serve() {
  StartSession();
  for (;;) {
    auto [read_error, size] = co_await socket_.async_read_some(asio::buffer(in_), kNoThrow);
    if (closed_) co_return "the client connection is closing";
    if (read_error) {
      if (read_error == asio::error::eof) co_return "the server closed the connection";
      co_return "connection lost: " + read_error.message();
    }
    receiving_ = true;
    const auto consumed =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in_.data()), size);
    receiving_ = false;
    if (consumed < 0) co_return std::string("http2 error: ") + nghttp2_strerror(static_cast<int>(consumed));
    Flush();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
      co_return "the server ended the connection";
    if (going_away_ && first_ == nullptr) co_return "the server sent GOAWAY";
  }
}

void H2Channel::EndSession(const std::string& why) {
  if (session_ == nullptr) return;
  // The session is taken away first, so that a call started while the others end
  // fails instead of joining it. Every call still on the connection then ends; the
  // session goes, and the holds on the calls last, so that nothing the session may
  // still call back about is gone.
  nghttp2_session* ending = session_;
  session_ = nullptr;
  session_ready_ = false;
  for (UnaryCall* call = first_; call != nullptr; call = call->stream_.later)
    if (call->stream_.phase == CallStream::Phase::kInFlight)
      Finish(*call, CallStatus::WithCode(Code::kUnavailable, why));
  nghttp2_session_del(ending);
  while (first_ != nullptr) Release(*first_);
  // Closing the socket ends its pending write, which no longer reads the old buffer; the
  // next connection starts with a fresh one.
  boost::system::error_code ignored;
  socket_.close(ignored);
  ++generation_;
  writing_ = false;
  out_ = std::string();
}

void H2Channel::Flush() {
  if (writing_ || receiving_ || session_ == nullptr) return;
  out_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      boost::system::error_code ignored;
      socket_.close(ignored);  // the read loop ends the session
      return;
    }
    if (size == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    if (out_.size() >= kWriteBatch) break;
  }
  if (out_.empty()) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this(), generation = generation_](const boost::system::error_code& ec,
                                                                          std::size_t) {
                      // A write of a connection that has ended since touches nothing.
                      if (generation != self->generation_) return;
                      self->writing_ = false;
                      if (ec) {
                        boost::system::error_code ignored;
                        self->socket_.close(ignored);
                        return;
                      }
                      self->Flush();
                    });
}

void H2Channel::SendOnLoop(const std::shared_ptr<UnaryCall>& shared) {
  UnaryCall& call = *shared;
  CallStream& s = call.stream_;
  if (s.phase != CallStream::Phase::kNew) return;
  if (const ContextError why = call.cancel_reason_.load(); why != ContextError::kNone) {
    s.phase = CallStream::Phase::kInFlight;
    Finish(call, CanceledStatus(why));
    return;
  }
  if (session_ == nullptr || !session_ready_ || going_away_) {
    s.phase = CallStream::Phase::kInFlight;
    Finish(call, CallStatus::WithCode(Code::kUnavailable,
                                      failure_.empty() ? "the connection is not ready" : failure_));
    return;
  }

  std::array<nghttp2_nv, 16> fixed;
  std::vector<nghttp2_nv> more;
  std::size_t count = 0;
  std::vector<std::string> encoded;  // binary metadata values, rare
  auto add = [&](std::string_view name, std::string_view value) {
    if (count < fixed.size()) {
      fixed[count++] = Header(name, value);
      return;
    }
    if (more.empty()) more.assign(fixed.begin(), fixed.end());
    more.push_back(Header(name, value));
    ++count;
  };
  add(":method", "POST");
  add(":scheme", "http");
  add(":path", *call.wire_method_);
  add(":authority", authority_);
  add("te", "trailers");
  add("content-type", "application/grpc");
  add("user-agent", "vantor-rpcclient/1.0");
  std::string timeout;
  if (auto deadline = call.Deadline()) {
    timeout = EncodeTimeout(*deadline - SteadyClock::now());
    add("grpc-timeout", timeout);
  }
  const auto& metadata = call.Ctx().Metadata();
  for (const auto& [key, value] : metadata) {
    if (IsBinaryKey(key)) {
      encoded.reserve(metadata.size());
      encoded.push_back(Base64NoPadding(value));
      add(key, encoded.back());
    } else {
      add(key, value);
    }
  }
  if (!call.auth_app_.empty()) {
    add("app", call.auth_app_);
    add("token", call.auth_token_);
  }

  s.request_size = call.Request().ByteSizeLong();
  nghttp2_data_provider body;
  body.source.ptr = &call;
  body.read_callback = &H2Channel::ReadRequest;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, more.empty() ? fixed.data() : more.data(),
                                                 count, &body, &call);
  s.phase = CallStream::Phase::kInFlight;
  if (id < 0) {
    Finish(call,
           CallStatus::WithCode(Code::kUnavailable,
                                std::string("the connection refused a new stream: ") + nghttp2_strerror(id)));
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // Stream numbers are used up: this connection ends, the next one starts afresh.
      going_away_ = true;
      if (first_ == nullptr) {
        boost::system::error_code ignored;
        socket_.close(ignored);
      }
    }
    return;
  }
  s.stream_id = id;
  s.hold = shared;
  s.earlier = last_;
  s.later = nullptr;
  (last_ != nullptr ? last_->stream_.later : first_) = &call;
  last_ = &call;
  if (auto deadline = call.Deadline()) {
    s.deadline.call = &call;
    s.deadline.channel = weak_from_this();
    DeadlineList::Of(loop_.get_executor())
        .Add(std::shared_ptr<DeadlineList::Entry>(shared, &s.deadline), *deadline, loop_.get_executor());
  }
  Flush();
}

ssize_t H2Channel::ReadRequest(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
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
  if (s.request.empty()) {
    s.request.resize(framed);
    WriteMessagePrefix(s.request.data(), static_cast<std::uint32_t>(s.request_size));
    call.Request().SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(s.request.data()) +
                                                   kMessagePrefixSize);
  }
  const std::size_t n = std::min(length, s.request.size() - s.request_sent);
  std::memcpy(buf, s.request.data() + s.request_sent, n);
  s.request_sent += n;
  if (s.request_sent == s.request.size()) {
    s.request_written = true;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

int H2Channel::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                        void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr || call->stream_.phase != CallStream::Phase::kInFlight) return 0;
  CallStream& s = call->stream_;
  const std::string_view key = View(name, namelen);
  const std::string_view text = View(value, valuelen);
  if (key == ":status") {
    s.http_status = ParseStatusValue(text).value_or(0);
  } else if (key == "content-type") {
    s.grpc_content = text.starts_with("application/grpc");
  } else if (key == "grpc-status") {
    s.grpc_status = ParseStatusValue(text).value_or(static_cast<int>(Code::kUnknown));
  } else if (key == "grpc-message") {
    s.grpc_message = PercentDecode(text);
  }
  return 0;
}

int H2Channel::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
  auto* self = static_cast<H2Channel*>(user_data);
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr || call->stream_.phase != CallStream::Phase::kInFlight) return 0;
  CallStream& s = call->stream_;
  if (s.reply_seen && s.reply.empty()) {
    s.reply_invalid = true;  // a second message on a unary call
    return 0;
  }
  std::string_view piece = View(data, len);
  if (!s.reply.empty()) {
    s.reply.append(piece);
    piece = s.reply;
  }
  if (piece.size() < kMessagePrefixSize) {
    if (s.reply.empty()) s.reply.assign(piece);
    return 0;
  }
  const auto* prefix = reinterpret_cast<const std::uint8_t*>(piece.data());
  const std::size_t length = (std::size_t{prefix[1]} << 24) | (std::size_t{prefix[2]} << 16) |
                             (std::size_t{prefix[3]} << 8) | std::size_t{prefix[4]};
  if (length > kMaxReplyMessageSize) {
    self->ResetStream(*call);
    self->Finish(*call, CallStatus::WithCode(Code::kResourceExhausted,
                                             Sprintf("grpc: received message larger than max (%d vs. %d)",
                                                     length, kMaxReplyMessageSize)));
    return 0;
  }
  if (piece.size() < kMessagePrefixSize + length) {
    if (s.reply.empty()) {
      s.reply.reserve(kMessagePrefixSize + length);
      s.reply.assign(piece);
    }
    return 0;
  }
  s.reply_seen = true;
  if (piece.size() > kMessagePrefixSize + length || prefix[0] != 0) {
    s.reply_invalid = true;
  } else {
    s.reply_decoded =
        call->Reply().ParseFromArray(piece.data() + kMessagePrefixSize, static_cast<int>(length));
    s.reply_invalid = !s.reply_decoded;
  }
  s.reply.clear();
  s.reply.shrink_to_fit();
  return 0;
}

int H2Channel::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Channel*>(user_data);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
      !self->session_ready_) {
    self->session_ready_ = true;
    self->failure_.clear();
    self->SetState(ChannelState::kReady);
  } else if (frame->hd.type == NGHTTP2_GOAWAY && !self->going_away_) {
    // The calls the server took finish; new ones go to the next connection.
    self->going_away_ = true;
    self->failure_ = "the server sent GOAWAY";
    self->SetState(ChannelState::kIdle);
  }
  return 0;
}

int H2Channel::OnFrameNotSent(nghttp2_session* session, const nghttp2_frame* frame, int error_code,
                              void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<H2Channel*>(user_data);
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr) return 0;
  if (call->stream_.phase == CallStream::Phase::kInFlight)
    self->Finish(*call, CallStatus::WithCode(Code::kUnavailable, std::string("the request was not sent: ") +
                                                                     nghttp2_strerror(error_code)));
  self->Release(*call);
  return 0;
}

int H2Channel::OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
  auto* self = static_cast<H2Channel*>(user_data);
  auto* call = static_cast<UnaryCall*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) return 0;
  if (call->stream_.phase == CallStream::Phase::kInFlight) self->FinishStream(*call, error_code);
  self->Release(*call);
  return 0;
}

void H2Channel::FinishStream(UnaryCall& call, std::uint32_t error_code) {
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
    Finish(call, CallStatus::WithCode(Code::kUnavailable, "the server refused the stream"));
  } else if (error_code == NGHTTP2_CANCEL) {
    Finish(call, CallStatus::WithCode(Code::kCanceled, "the server cancelled the stream"));
  } else if (error_code != NGHTTP2_NO_ERROR) {
    Finish(call,
           CallStatus::WithCode(Code::kInternal,
                                Sprintf("stream terminated by RST_STREAM with error code: %d", error_code)));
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

void H2Channel::Finish(UnaryCall& call, CallStatus status) {
  CallStream& s = call.stream_;
  s.phase = CallStream::Phase::kDone;
  if (s.deadline.call != nullptr) DeadlineList::Of(loop_.get_executor()).Remove(s.deadline);
  if (owner_ != nullptr) owner_->OnCallDone(call, std::move(status));
}

void H2Channel::Release(UnaryCall& call) {
  CallStream& s = call.stream_;
  if (!s.hold) return;
  (s.earlier != nullptr ? s.earlier->stream_.later : first_) = s.later;
  (s.later != nullptr ? s.later->stream_.earlier : last_) = s.earlier;
  s.earlier = s.later = nullptr;
  if (session_ != nullptr && s.stream_id > 0)
    nghttp2_session_set_stream_user_data(session_, s.stream_id, nullptr);
  std::shared_ptr<UnaryCall> hold = std::move(s.hold);
  if (going_away_ && first_ == nullptr && !receiving_) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

void H2Channel::ResetStream(UnaryCall& call) {
  if (session_ != nullptr && call.stream_.stream_id > 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_.stream_id, NGHTTP2_CANCEL);
}

void H2Channel::CancelOnLoop(UnaryCall& call) {
  if (call.stream_.phase != CallStream::Phase::kInFlight) return;
  ResetStream(call);
  Finish(call, CanceledStatus(call.cancel_reason_.load()));
  Flush();
}

void H2Channel::OnDeadline(UnaryCall& call) {
  if (call.stream_.phase != CallStream::Phase::kInFlight) return;
  ResetStream(call);
  Finish(call, CanceledStatus(ContextError::kDeadlineExceeded));
  Flush();
}

}  // namespace vantor::rpcclient
