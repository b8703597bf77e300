/*
 * Carries streaming gRPC calls over one HTTP/2 connection at a time and reconnects through a list
 * of hosts. StreamConnection::Start posts a call to the event loop, where it is submitted to a
 * ready StreamLink or waits for one. The link moves bytes between the socket, optionally under
 * TLS, and an nghttp2 session, whose callbacks hand whole messages to the call's handler. Calls
 * end through EndCall, and a lost link reports to OnLinkLost, which starts the next attempt. Link
 * and call state belong to the loop thread, so callers on other threads have their work posted
 * there instead of taking locks.
 */
#include "lib/rpcclient/streamconn.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <unordered_map>

#include "lib/base/print.h"
#include "lib/rpcclient/grpcwire.h"
#include "lib/rpcclient/h2clientsession.h"

namespace vantor::rpcclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 32 * 1024 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

CallStatus Unavailable(std::string why) { return CallStatus::WithCode(Code::kUnavailable, std::move(why)); }

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The result only points at the bytes, so both strings must live until nghttp2_submit_request has
// copied them. With NGHTTP2_NV_FLAG_NONE the library makes that copy and does not write through
// the pointers, hence the const_cast.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Reports the oldest queued error, then empties the thread's queue so that leftovers are not taken
// for the cause of a later failure.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::pair<std::string, std::string> SplitHostEntry(std::string_view entry) {
  if (auto at = entry.find("://"); at != std::string_view::npos) entry.remove_prefix(at + 3);
  if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close != std::string_view::npos) {
      std::string host(entry.substr(1, close - 1));
      std::string_view rest = entry.substr(close + 1);
      return {host, rest.starts_with(':') ? std::string(rest.substr(1)) : std::string()};
    }
  }
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {std::string(entry), std::string()};
  return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

Result<std::shared_ptr<ssl::context>> MakeClientTlsContext(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ERR_clear_error();
  if (!files.cert_file.empty() && SSL_CTX_use_certificate_chain_file(native, files.cert_file.c_str()) != 1)
    return Error("open " + files.cert_file + ": " + OpenSslError());
  if (!files.key_file.empty()) {
    // Loading the key compares it with the certificate loaded above, so the certificate has to
    // come first. A mismatch gets its own text because the file itself was readable.
    if (SSL_CTX_use_PrivateKey_file(native, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        return Error("tls: private key does not match public key");
      }
      return Error("open " + files.key_file + ": " + OpenSslError());
    }
    if (SSL_CTX_check_private_key(native) != 1) return Error("tls: private key does not match public key");
  }
  if (!files.ca_file.empty()) {
    // A readable file without certificates leaves the trusted set empty: the server's
    // certificate then fails verification unless verification is skipped.
    FILE* file = std::fopen(files.ca_file.c_str(), "rb");
    // The result of loading the file is ignored below, so an unreadable file is caught here, with
    // the system's reason in the text.
    if (file == nullptr) return Error("open " + files.ca_file + ": " + std::strerror(errno));
    std::fclose(file);
    (void)SSL_CTX_load_verify_locations(native, files.ca_file.c_str(), nullptr);
    ERR_clear_error();
  }
  context->set_verify_mode(files.skip_verify ? ssl::verify_none : ssl::verify_peer);
  // An ALPN entry is a length byte followed by the name, here 2 and "h2".
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(native, kAlpn, sizeof(kAlpn));
  return context;
}

// What the connection keeps for one call.
struct StreamCall::State {
  // A call starts as kWaiting, becomes kOpen when Submit gets a stream for it, and turns kDone in
  // EndCall from either of the two. Nothing leaves kDone, so later sends, cancels and deadline
  // timers return without effect.
  enum class Phase : std::uint8_t { kWaiting, kOpen, kDone };

  std::string method;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<StreamHandler> handler;
  // Weak, so a call handle does not keep the connection alive; Send, CloseSend and Cancel do
  // nothing once it is gone.
  std::weak_ptr<StreamConnection> connection;

  // Loop thread only.
  Phase phase = Phase::kWaiting;
  std::shared_ptr<StreamLink> link;
  std::int32_t stream_id = 0;
  std::string out;  // framed messages not yet given to the session
  // Offset in `out` of the first byte ReadOut has not copied yet. Both restart at zero when it
  // reaches the end, so `out` is not shifted for each frame.
  std::size_t out_sent = 0;
  bool send_closed = false;
  std::string in;  // a message received in part
  int http_status = 0;
  bool grpc_content = false;
  std::optional<int> grpc_status;
  std::string grpc_message;
  std::unique_ptr<ClockTimer> deadline_timer;
};

// One HTTP/2 connection of a StreamConnection.
class StreamLink final : public std::enable_shared_from_this<StreamLink> {
 public:
  StreamLink(asio::io_context& loop, StreamConnection* owner, std::string host, std::string port)
      : loop_(loop),
        owner_(owner),
        host_(std::move(host)),
        port_(std::move(port)),
        socket_(loop),
        limit_(owner->clock_.NewTimer(loop.get_executor())),
        ping_timer_(owner->clock_.NewTimer(loop.get_executor())) {
    if (owner_->settings_.tls)
      tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *owner_->settings_.tls);
  }
  ~StreamLink() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() {
    asio::co_spawn(
        loop_, [self = shared_from_this()] { return self->Run(); }, asio::detached);
  }
  bool Ready() const noexcept { return ready_; }
  std::string Address() const { return host_ + ":" + port_; }

  void Submit(const std::shared_ptr<StreamCall::State>& call);
  // ReadOut defers the stream when `out` is empty, and nghttp2 does not ask again until
  // nghttp2_session_resume_data. New bytes or a close must therefore be followed by this call.
  void ResumeSend(StreamCall::State& call) {
    if (session_ == nullptr || call.stream_id <= 0) return;
    nghttp2_session_resume_data(session_, call.stream_id);
    Flush();
  }
  // The call is detached before Flush, so OnStreamClose ignores the close that nghttp2 reports for
  // this stream, and the caller has to end the call itself. Forget may drop the link's reference
  // to the call, so the caller must hold one of its own.
  void Reset(StreamCall::State& call) {
    if (session_ == nullptr || call.stream_id <= 0) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
    Forget(call);
    Flush();
  }
  // Ends the connection and every call on it; the owner hears nothing more.
  // Ends the connection and every call on it; the owner hears of the calls, not of the
  // connection.
  void Abandon(const std::string& why) { End(why, false); }

 private:
  asio::awaitable<void> Run();
  asio::awaitable<std::string> Connect();
  void StartSession();
  void End(const std::string& why, bool tell_owner = true);
  // Clears the stream's user data so that later callbacks find null instead of the call. Nothing
  // may use `call` after the erase unless the caller holds a reference. The keepalive timer rests
  // while no call is open.
  void Forget(StreamCall::State& call) {
    if (session_ != nullptr && call.stream_id > 0)
      nghttp2_session_set_stream_user_data(session_, call.stream_id, nullptr);
    calls_.erase(call.stream_id);
    if (calls_.empty()) ping_timer_->Cancel();
  }
  void Flush();
  void ArmPing();
  void CloseSocket() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  static nghttp2_session_callbacks* Callbacks();
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t flags, void* user_data);
  static int OnDataChunk(nghttp2_session* session, std::uint8_t flags, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user_data);
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                           void* user_data);
  static ssize_t ReadOut(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                         std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                         void* user_data);

  asio::io_context& loop_;
  // Not owned: the owner has to outlive its use here, which ends when End sets the pointer to
  // null.
  StreamConnection* owner_;
  const std::string host_;
  const std::string port_;
  tcp::socket socket_;
  // Wraps socket_ by reference, so it is declared after socket_ and destroyed before it; closing
  // socket_ also stops TLS reads and writes.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::unique_ptr<ClockTimer> limit_;
  std::unique_ptr<ClockTimer> ping_timer_;
  nghttp2_session* session_ = nullptr;
  bool ready_ = false;
  bool ended_ = false;
  bool timed_out_ = false;
  // True while nghttp2 works through received bytes. Flush returns at once then, because the
  // library must not be asked for output from inside its own callbacks; Run flushes afterwards.
  bool receiving_ = false;
  bool writing_ = false;
  bool ping_outstanding_ = false;
  std::string failure_;
  // The bytes of the write in progress; they must not change until it completes, which writing_
  // guards.
  std::string out_;
  std::array<char, 64 * 1024> in_{};
  std::unordered_map<std::int32_t, std::shared_ptr<StreamCall::State>> calls_;
};

asio::awaitable<void> StreamLink::Run() {
  // The server's first SETTINGS frame cancels this timer. When it fires, closing the socket makes
  // a pending connect, handshake or read fail, and timed_out_ then selects the deadline text
  // below.
  limit_->WaitUntil(owner_->clock_.Now() + owner_->settings_.dial_timeout, [self = shared_from_this()] {
    if (self->ready_ || self->ended_) return;
    self->timed_out_ = true;
    self->CloseSocket();
  });
  std::string failure = co_await Connect();
  if (failure.empty()) {
    StartSession();
    for (;;) {
      auto [error, size] = tls_ ? co_await tls_->async_read_some(asio::buffer(in_), kNoThrow)
                                : co_await socket_.async_read_some(asio::buffer(in_), kNoThrow);
      if (ended_) co_return;
      if (error) {
        failure = error == asio::error::eof ? "the server closed the connection"
                                            : "connection lost: " + error.message();
        break;
      }
      receiving_ = true;
      const auto consumed =
          nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in_.data()), size);
      receiving_ = false;
      if (ended_) co_return;
      if (consumed < 0) {
        failure = std::string("http2 error: ") + nghttp2_strerror(static_cast<int>(consumed));
        break;
      }
      Flush();
      // A session that wants neither to read nor to write is over, for example after nghttp2 has
      // answered a protocol error with GOAWAY.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        failure = "the server ended the connection";
        break;
      }
    }
  }
  if (ended_) co_return;
  if (timed_out_ && !ready_) failure = "dial " + Address() + ": context deadline exceeded";
  // The reason kept from a GOAWAY frame explains more than the read error that closing the socket
  // caused.
  if (!failure_.empty()) failure = failure_;
  End(failure);
}

asio::awaitable<std::string> StreamLink::Connect() {
  tcp::resolver resolver(loop_);
  auto [resolve_error, results] = co_await resolver.async_resolve(host_, port_, kNoThrow);
  if (ended_) co_return "closed";
  if (resolve_error) co_return "dial " + Address() + ": " + resolve_error.message();
  boost::system::error_code connect_error = asio::error::host_not_found;
  for (const auto& entry : results) {
    // async_connect opens a closed socket for the endpoint's own protocol, so a socket that failed
    // on IPv6 must be closed before an IPv4 try.
    boost::system::error_code ignored;
    socket_.close(ignored);
    std::tie(connect_error) = co_await socket_.async_connect(entry.endpoint(), kNoThrow);
    if (ended_ || timed_out_) break;
    if (!connect_error) break;
  }
  if (ended_) co_return "closed";
  if (connect_error) co_return "dial " + Address() + ": " + connect_error.message();
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  if (tls_) {
    SSL* ssl = tls_->native_handle();
    // Server name indication carries host names, not address literals.
    if (!IsIpAddress(host_)) SSL_set_tlsext_host_name(ssl, host_.c_str());
    tls_->set_verify_callback(ssl::host_name_verification(host_));
    auto [handshake_error] = co_await tls_->async_handshake(ssl::stream_base::client, kNoThrow);
    if (ended_) co_return "closed";
    if (handshake_error) co_return "tls: " + handshake_error.message();
    const unsigned char* alpn = nullptr;
    unsigned int alpn_size = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
    // When no protocol was agreed the size is 0, and the empty view fails this test as well.
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_size) != "h2")
      co_return "tls: the server did not agree to HTTP/2 (ALPN \"h2\")";
  }
  co_return std::string();
}

nghttp2_session_callbacks* StreamLink::Callbacks() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    nghttp2_session_callbacks_new(&made);
    nghttp2_session_callbacks_set_on_header_callback(made, &StreamLink::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &StreamLink::OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, &StreamLink::OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, &StreamLink::OnStreamClose);
    return made;
  }();
  return callbacks;
}

void StreamLink::StartSession() {
  session_ = NewClientSession(Callbacks(), this, {kStreamWindow, kConnectionWindow, 64 * 1024});
  Flush();
}

// Runs once per link: ended_ is set first, so Run and a second End return early. Calls, session
// and owner are taken out of the members before a handler is told, so whatever the handler does
// finds the link already finished. `was_ready` lets the owner tell a lost connection from a failed
// attempt.
void StreamLink::End(const std::string& why, bool tell_owner) {
  if (ended_) return;
  ended_ = true;
  const bool was_ready = std::exchange(ready_, false);
  limit_->Cancel();
  ping_timer_->Cancel();
  CloseSocket();
  nghttp2_session* ending = std::exchange(session_, nullptr);
  auto calls = std::move(calls_);
  calls_.clear();
  if (ending != nullptr) nghttp2_session_del(ending);
  StreamConnection* owner = std::exchange(owner_, nullptr);
  for (auto& [id, call] : calls) {
    call->link.reset();
    if (owner != nullptr) owner->EndCall(*call, Unavailable(why));
  }
  if (owner != nullptr && tell_owner) owner->OnLinkLost(why, was_ready);
}

// Keeps at most one write under way; its completion calls Flush again until the session has
// nothing left. On an error the socket is closed instead of calling End, so the read in Run fails
// and the link ends along that one path.
void StreamLink::Flush() {
  if (writing_ || receiving_ || session_ == nullptr) return;
  out_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      CloseSocket();
      return;
    }
    if (size == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    if (out_.size() >= kWriteBatch) break;
  }
  if (out_.empty()) return;
  writing_ = true;
  // The handler holds the link, because the write reads out_ until it completes.
  auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    if (self->session_ == nullptr) return;
    self->writing_ = false;
    if (ec) {
      self->CloseSocket();
      return;
    }
    self->Flush();
  };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(out_), std::move(done));
  } else {
    asio::async_write(socket_, asio::buffer(out_), std::move(done));
  }
}

// Needs a link with a session and a call that is still waiting. Messages queued while the call
// waited are already in `out`, so ReadOut can send them right after the headers.
void StreamLink::Submit(const std::shared_ptr<StreamCall::State>& call) {
  std::vector<nghttp2_nv> headers;
  const std::string authority = Address();
  headers.push_back(Header(":method", "POST"));
  headers.push_back(Header(":scheme", tls_ ? "https" : "http"));
  headers.push_back(Header(":path", call->method));
  headers.push_back(Header(":authority", authority));
  headers.push_back(Header("te", "trailers"));
  headers.push_back(Header("content-type", "application/grpc"));
  headers.push_back(Header("user-agent", "vantor-rpcclient/1.0"));
  // Declared outside the block because the header entry points at its bytes until the request is
  // submitted.
  std::string timeout;
  if (call->deadline) {
    // The server is given the time left, not the deadline itself: a call that waited 2 s of its 5
    // s is sent with about 3 s.
    timeout = EncodeTimeout(*call->deadline - owner_->clock_.Now());
    headers.push_back(Header("grpc-timeout", timeout));
  }
  for (const auto& [key, value] : call->metadata) headers.push_back(Header(key, value));
  nghttp2_data_provider body;
  body.source.ptr = call.get();
  body.read_callback = &StreamLink::ReadOut;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body, call.get());
  if (id < 0) {
    owner_->EndCall(*call,
                    Unavailable(std::string("the connection refused a new stream: ") + nghttp2_strerror(id)));
    return;
  }
  call->phase = StreamCall::State::Phase::kOpen;
  call->stream_id = id;
  call->link = shared_from_this();
  const bool first = calls_.empty();
  // Registered before Flush, since a stream may close during the send and OnStreamClose looks the
  // call up here.
  calls_.emplace(id, call);
  Flush();
  // The keepalive timer serves the whole link, so just the call that ends an idle time arms it.
  if (first) ArmPing();
}

// Called by nghttp2 when it can send body bytes. With 10 bytes queued and room for 4 it hands over
// 4, 4 and 2. Once the buffer is empty the stream ends with the EOF flag if CloseSend came,
// otherwise the next call defers it until ResumeSend.
ssize_t StreamLink::ReadOut(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto& call = *static_cast<StreamCall::State*>(source->ptr);
  const std::size_t n = std::min(length, call.out.size() - call.out_sent);
  std::memcpy(buf, call.out.data() + call.out_sent, n);
  call.out_sent += n;
  if (call.out_sent == call.out.size()) {
    call.out.clear();
    call.out_sent = 0;
    if (call.send_closed) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// Serves the opening headers and the trailers alike, so a reply that carries its status in a
// single header block needs no special path.
int StreamLink::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call =
      static_cast<StreamCall::State*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr) return 0;
  const std::string_view key = View(name, namelen);
  const std::string_view text = View(value, valuelen);
  if (key == ":status") {
    call->http_status = ParseStatusValue(text).value_or(0);
  } else if (key == "content-type") {
    call->grpc_content = text.starts_with("application/grpc");
  } else if (key == "grpc-status") {
    call->grpc_status = ParseStatusValue(text).value_or(static_cast<int>(Code::kUnknown));
  } else if (key == "grpc-message") {
    call->grpc_message = PercentDecode(text);
  }
  return 0;
}

int StreamLink::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                            const std::uint8_t* data, std::size_t len, void* user_data) {
  auto* self = static_cast<StreamLink*>(user_data);
  auto* call = static_cast<StreamCall::State*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr || self->owner_ == nullptr) return 0;
  std::string_view piece = View(data, len);
  std::string joined;
  // A part kept from earlier chunks goes in front of the new bytes. `joined` then owns what
  // `piece` looks at, so call->in is free for the new remainder.
  if (!call->in.empty()) {
    call->in.append(piece);
    joined = std::move(call->in);
    call->in.clear();
    piece = joined;
  }
  // Each whole message goes to the handler at once; a partial one waits for the rest.
  while (piece.size() >= kMessagePrefixSize) {
    const auto* prefix = reinterpret_cast<const std::uint8_t*>(piece.data());
    // Big-endian length after the flag byte: the prefix 0 0 0 1 4 announces 256 + 4 = 260 bytes.
    const std::size_t length = (std::size_t{prefix[1]} << 24) | (std::size_t{prefix[2]} << 16) |
                               (std::size_t{prefix[3]} << 8) | std::size_t{prefix[4]};
    // Checked before the body is complete, so an oversized message is refused on its prefix alone
    // and not collected first.
    CallStatus failure;
    if (prefix[0] != 0) {
      failure = CallStatus::WithCode(Code::kInternal, "the server sent a compressed message");
    } else if (length > self->owner_->settings_.max_message_size) {
      failure = CallStatus::WithCode(Code::kResourceExhausted,
                                     Sprintf("grpc: received message larger than max (%d vs. %d)", length,
                                             self->owner_->settings_.max_message_size));
    }
    if (!failure.ok()) {
      // Reset removes the call from calls_, so this copy keeps it alive for EndCall.
      std::shared_ptr<StreamCall::State> hold = self->calls_[stream_id];
      self->Reset(*call);
      self->owner_->EndCall(*call, std::move(failure));
      return 0;
    }
    if (piece.size() < kMessagePrefixSize + length) break;
    std::shared_ptr<StreamCall::State> hold = self->calls_[stream_id];
    call->handler->OnMessage(piece.substr(kMessagePrefixSize, length));
    if (call->phase != StreamCall::State::Phase::kOpen || self->owner_ == nullptr) return 0;
    piece.remove_prefix(kMessagePrefixSize + length);
  }
  call->in.assign(piece);
  return 0;
}

int StreamLink::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<StreamLink*>(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // The server's first own SETTINGS frame makes the link ready; an acknowledgement of the
      // client's settings does not, and later frames change nothing here.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 || self->ready_ || self->ended_) break;
      self->ready_ = true;
      self->limit_->Cancel();
      if (self->owner_ != nullptr) self->owner_->OnLinkReady();
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) self->ping_outstanding_ = false;
      break;
    case NGHTTP2_GOAWAY:
      // Streams above the server's last one were never seen; the others may finish,
      // but a cluster client simply moves on: every call is ended and made again by
      // its caller on the next connection.
      self->failure_ = Sprintf("the server sent GOAWAY (error code %d)", frame->goaway.error_code);
      // The socket is closed instead of calling End, because End would delete the session nghttp2
      // is working in. Run ends the link afterwards with failure_ as the reason.
      self->CloseSocket();
      break;
    default:
      break;
  }
  return 0;
}

// Picks the final status by how much the server said: a grpc-status wins even over a reset, then
// come the reset code, an HTTP status other than 200 and a foreign content type. A stream that
// closes normally with HTTP 503 and no grpc-status thus gets the code CodeFromHttpStatus gives for
// 503.
int StreamLink::OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                              void* user_data) {
  auto* self = static_cast<StreamLink*>(user_data);
  auto* call = static_cast<StreamCall::State*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) return 0;
  std::shared_ptr<StreamCall::State> hold = self->calls_[stream_id];
  self->Forget(*call);
  call->link.reset();
  if (self->owner_ == nullptr) return 0;
  CallStatus status;
  if (call->grpc_status) {
    status = *call->grpc_status == 0
                 ? CallStatus::Ok()
                 : CallStatus::WithCode(*call->grpc_status, std::move(call->grpc_message));
  } else if (error_code != NGHTTP2_NO_ERROR) {
    status = Unavailable(Sprintf("stream terminated by RST_STREAM with error code: %d", error_code));
  } else if (call->http_status != 200) {
    status = CallStatus::WithCode(
        CodeFromHttpStatus(call->http_status),
        Sprintf("unexpected HTTP status code received from server: %d", call->http_status));
  } else if (!call->grpc_content) {
    status = CallStatus::WithCode(Code::kUnknown, "the server's reply is not a gRPC reply");
  } else {
    status = CallStatus::WithCode(Code::kInternal, "the server closed the stream without a status");
  }
  self->owner_->EndCall(*call, std::move(status));
  return 0;
}

// The wait is ping_time before a ping and ping_timeout while one is unacknowledged. When the
// second runs out the link ends, so its calls fail instead of hanging on a dead peer. A ping_time
// of zero or less turns keepalive off.
void StreamLink::ArmPing() {
  const auto& settings = owner_->settings_;
  if (settings.ping_time.count() <= 0 || session_ == nullptr) return;
  const auto wait = ping_outstanding_ ? settings.ping_timeout : settings.ping_time;
  ping_timer_->WaitUntil(owner_->clock_.Now() + wait, [self = shared_from_this()] {
    if (self->session_ == nullptr || self->owner_ == nullptr) return;
    if (self->ping_outstanding_) {
      self->End("keepalive ping not acknowledged within " +
                std::to_string(self->owner_->settings_.ping_timeout.count()) + "ms");
      return;
    }
    if (self->calls_.empty()) return;  // armed again by the next call
    self->ping_outstanding_ = true;
    nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
    self->Flush();
    self->ArmPing();
  });
}

// Works before the call has a stream too: the framed message stays in `out` until Submit. Messages
// sent after CloseSend or after the call's end are dropped without notice.
void StreamCall::Send(std::string message) {
  auto state = state_;
  auto connection = state->connection.lock();
  if (!connection) return;
  asio::post(connection->loop_, [state, message = std::move(message)] {
    if (state->phase == State::Phase::kDone || state->send_closed) return;
    std::string framed(kMessagePrefixSize, '\0');
    WriteMessagePrefix(framed.data(), static_cast<std::uint32_t>(message.size()));
    state->out.append(framed).append(message);
    if (state->link) state->link->ResumeSend(*state);
  });
}

// ReadOut raises the end flag only when `out` is empty, so messages queued earlier still go out
// first.
void StreamCall::CloseSend() {
  auto state = state_;
  auto connection = state->connection.lock();
  if (!connection) return;
  asio::post(connection->loop_, [state] {
    if (state->phase == State::Phase::kDone || state->send_closed) return;
    state->send_closed = true;
    if (state->link) state->link->ResumeSend(*state);
  });
}

// A waiting call has no link, so EndCall alone takes it out of waiting_. The captured state keeps
// the call alive when Reset drops the link's reference.
void StreamCall::Cancel() {
  auto state = state_;
  auto connection = state->connection.lock();
  if (!connection) return;
  asio::post(connection->loop_, [state, connection] {
    if (state->phase == State::Phase::kDone) return;
    if (state->link) state->link->Reset(*state);
    connection->EndCall(*state, CanceledStatus(ContextError::kCanceled));
  });
}

StreamConnection::StreamConnection(asio::io_context& loop, const Clock& clock, std::vector<std::string> hosts,
                                   StreamConnectionSettings settings, StateWatcher watcher)
    : loop_(loop),
      clock_(clock),
      settings_(std::move(settings)),
      watcher_(std::move(watcher)),
      hosts_(std::move(hosts)),
      backoff_(settings_.initial_backoff),
      pause_(clock.NewTimer(loop.get_executor())) {}

StreamConnection::~StreamConnection() = default;

void StreamConnection::Open() {
  asio::post(loop_, [self = shared_from_this()] { self->Connect(); });
}

// A new list does not disturb the current link; the next attempt starts from its first entry. An
// empty or unchanged list is ignored, so the rotation keeps its place.
void StreamConnection::SetHosts(std::vector<std::string> hosts) {
  asio::post(loop_, [self = shared_from_this(), hosts = std::move(hosts)]() mutable {
    if (hosts.empty() || hosts == self->hosts_) return;
    self->hosts_ = std::move(hosts);
    self->next_host_ = 0;
  });
}

void StreamConnection::Close() {
  auto close = [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->pause_->Cancel();
    // Abandon ends the link's calls without reporting the link as lost, so no reconnect starts.
    if (auto link = std::move(self->link_)) link->Abandon("the client connection is closing");
    // Moved out first because EndCall erases from waiting_, which would upset a loop over it.
    auto waiting = std::move(self->waiting_);
    for (auto& call : waiting) self->EndCall(*call, Unavailable("the client connection is closing"));
    self->SetState(ChannelState::kShutdown, "closed");
  };
  // Waiting on the loop's own thread would deadlock, and a stopped loop would not run posted work,
  // so both cases close in place. Any other thread blocks until the loop has done it.
  if (loop_.get_executor().running_in_this_thread() || loop_.stopped()) {
    close();
    return;
  }
  std::promise<void> done;
  asio::post(loop_, [&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

// Reports changes only: entering the state already held is silent, even with another reason.
void StreamConnection::SetState(ChannelState state, const std::string& why) {
  if (state_.exchange(state, std::memory_order_acq_rel) == state) return;
  if (watcher_) watcher_(state, why);
}

void StreamConnection::Connect() {
  if (closed_) return;
  if (hosts_.empty()) {
    SetState(ChannelState::kTransientFailure, "no available endpoints");
    return;
  }
  SetState(ChannelState::kConnecting, std::string());
  auto [host, port] = SplitHostEntry(hosts_[next_host_ % hosts_.size()]);
  // Advanced on each attempt, so three hosts are taken in the order 0, 1, 2, 0.
  next_host_ = (next_host_ + 1) % hosts_.size();
  if (port.empty()) port = "2379";
  link_ = std::make_shared<StreamLink>(loop_, this, host, port);
  link_->Start();
}

void StreamConnection::OnLinkReady() {
  failures_in_round_ = 0;
  backoff_ = settings_.initial_backoff;
  SetState(ChannelState::kReady, std::string());
  // Taken out first, since a refused Submit calls EndCall, which erases from waiting_.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting)
    if (call->phase == StreamCall::State::Phase::kWaiting) link_->Submit(call);
}

void StreamConnection::OnLinkLost(const std::string& why, bool was_ready) {
  link_.reset();
  if (closed_) return;
  SetState(ChannelState::kTransientFailure, why);
  // A connection that had worked is replaced at once; just attempts that never became ready count
  // towards the pause.
  if (was_ready) {
    Connect();
    return;
  }
  AttemptFailed(why);
}

// Hosts are tried one after another without delay, and a pause follows when a full round has
// failed. Three hosts and a backoff of 100 give three attempts, a pause of 100, three more, then
// pauses of 150 and 225, with max_backoff as the cap on the growth.
void StreamConnection::AttemptFailed(const std::string& why) {
  (void)why;
  if (++failures_in_round_ < hosts_.size()) {
    Connect();
    return;
  }
  failures_in_round_ = 0;
  pause_->WaitUntil(clock_.Now() + backoff_, [self = shared_from_this()] { self->Connect(); });
  backoff_ = std::min(settings_.max_backoff, backoff_ + backoff_ / 2);
}

// Returns before the call is sent; failures, also that of a closed connection, arrive through the
// handler's OnEnd. Send may follow at once, as its work is posted behind this one.
StreamCall StreamConnection::Start(std::string method,
                                   std::vector<std::pair<std::string, std::string>> metadata,
                                   std::optional<SteadyClock::time_point> deadline,
                                   std::shared_ptr<StreamHandler> handler) {
  auto state = std::make_shared<StreamCall::State>();
  state->method = std::move(method);
  state->metadata = std::move(metadata);
  state->deadline = deadline;
  state->handler = std::move(handler);
  state->connection = weak_from_this();
  asio::post(loop_, [self = shared_from_this(), state] { self->StartOnLoop(state); });
  return StreamCall(state);
}

void StreamConnection::StartOnLoop(const std::shared_ptr<StreamCall::State>& call) {
  if (call->phase != StreamCall::State::Phase::kWaiting) return;
  if (closed_) {
    EndCall(*call, Unavailable("the client connection is closing"));
    return;
  }
  if (call->deadline) {
    call->deadline_timer = clock_.NewTimer(loop_.get_executor());
    call->deadline_timer->WaitUntil(
        *call->deadline, [self = shared_from_this(), weak = std::weak_ptr<StreamCall::State>(call)] {
          auto held = weak.lock();
          if (!held || held->phase == StreamCall::State::Phase::kDone) return;
          if (held->link) held->link->Reset(*held);
          self->EndCall(*held, CanceledStatus(ContextError::kDeadlineExceeded));
        });
  }
  if (link_ && link_->Ready()) {
    link_->Submit(call);
  } else {
    // A waiting call outlasts failed attempts: it stays until a link is ready, its deadline
    // passes, or Cancel or Close ends it.
    waiting_.push_back(call);
  }
}

// The one way out for a call: the kDone check makes OnEnd run at most once, whichever of trailers,
// deadline, cancel or link loss comes first. The handler is moved out, so the call does not keep
// it alive afterwards. The caller must hold a shared pointer to `call`, because waiting_ may give
// up its own here.
void StreamConnection::EndCall(StreamCall::State& call, CallStatus status) {
  if (call.phase == StreamCall::State::Phase::kDone) return;
  call.phase = StreamCall::State::Phase::kDone;
  if (call.deadline_timer) call.deadline_timer->Cancel();
  std::erase_if(waiting_, [&](const auto& held) { return held.get() == &call; });
  auto handler = std::move(call.handler);
  if (handler) handler->OnEnd(std::move(status));
}

}  // namespace vantor::rpcclient
