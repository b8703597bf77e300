#include "lib/httpserver/listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

#include "lib/base/awaitable.h"
#include "lib/base/diagline.h"
#include "lib/base/procstat.h"
#include "lib/httpserver/http1conn.h"
#include "lib/httpserver/lingeringclose.h"
#include "lib/httpserver/listenaddress.h"

namespace vantor::httpserver {
namespace ip = asio::ip;
namespace ssl = asio::ssl;

namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3 uses the
// library's defaults, which are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The application protocols offered, in ALPN wire form and in the server's order of
// preference.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpnProtocols, sizeof kAlpnProtocols, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Fails like opening the file would, so a missing file reads "open <path>: <reason>".
Error CheckReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Error("open " + path + ": " + std::strerror(errno));
  std::fclose(file);
  return Error();
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// What a client that speaks plain HTTP to the TLS port is told before the connection
// closes.
constexpr std::string_view kPlainHttpToTls =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

// True when the first byte a client sent starts a plain HTTP request: a method's letter
// where a TLS record would begin with its content type (a handshake, 0x16).
bool LooksLikePlainHttp(unsigned char first) noexcept { return first >= 'A' && first <= 'Z'; }

// A TLS connection from its acceptance until its handshake ends. It holds one of the
// listener's pending-handshake places for its whole life, is listed with the listener's
// connections (a drain closes it: it has taken no request), and closes its socket when
// the handshake outlasts the time-out. Lives on the connection's loop once started.
class PendingHandshake final : public TrackedConnection,
                               public std::enable_shared_from_this<PendingHandshake> {
 public:
  // Takes one place of `pending`, which must outlive this object; `executor` is the loop
  // the connection is served on.
  PendingHandshake(asio::any_io_executor executor, ConnectionSet& connections,
                   std::atomic<std::size_t>& pending)
      : executor_(std::move(executor)), connections_(connections), pending_(pending) {
    pending_.fetch_add(1, std::memory_order_relaxed);
  }

  // Gives the place back and drops the time-out. The place first: once the last listed
  // connection is removed, the listener may end.
  ~PendingHandshake() {
    pending_.fetch_sub(1, std::memory_order_relaxed);
    if (listed_) connections_.Remove(this);
  }

  // Arms the time-out over `socket` and lists the connection; false when the listener is
  // draining (the caller closes the connection at once).
  bool Start(TcpSocket& socket, const Clock& clock, std::chrono::milliseconds timeout) {
    socket_ = &socket;
    timer_ = clock.NewTimer(executor_);
    timer_->WaitUntil(clock.Now() + timeout, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Close();
    });
    listed_ = true;
    return connections_.Add(this);
  }

  // The handshake now runs on `socket` (the same connection, moved into the TLS stream).
  void Follow(TcpSocket& socket) noexcept { socket_ = &socket; }

  void Shutdown() override { PostClose(); }
  void Abort() override { PostClose(); }

 private:
  // From any thread.
  void PostClose() {
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Close();
    });
  }

  // Ends the wait or the handshake in progress: both complete with an error.
  void Close() {
    if (socket_ == nullptr) return;
    boost::system::error_code ignored;
    socket_->close(ignored);
  }

  const asio::any_io_executor executor_;
  ConnectionSet& connections_;
  std::atomic<std::size_t>& pending_;
  TcpSocket* socket_ = nullptr;
  std::unique_ptr<ClockTimer> timer_;
  bool listed_ = false;
};

// GCC 12 takes this coroutine's frame, inlined into the accept loop, for one allocated by
// another operator new than the one that frees it; both are the awaitable frame's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ServeTls(TcpSocket socket, std::shared_ptr<PendingHandshake> handshake,
                               std::chrono::milliseconds handshake_timeout, std::shared_ptr<ssl::context> tls,
                               std::string remote, const Handler& root, const Context& base,
                               const H2Limits& h2_limits, ConnectionSet& connections, ReplyBudget& budget) {
  if (!handshake->Start(socket, base.Time(), handshake_timeout)) co_return;
  // The first byte tells a TLS client from one speaking plain HTTP, which gets a short
  // answer instead of a handshake failure it would see as a closed connection.
  auto [wait_ec] = co_await socket.async_wait(ip::tcp::socket::wait_read, kNoThrow);
  if (wait_ec) co_return;
  unsigned char first = 0;
  boost::system::error_code peek_ec;
  std::size_t peeked = socket.receive(asio::buffer(&first, 1), ip::tcp::socket::message_peek, peek_ec);
  if (peek_ec || peeked == 0) co_return;
  if (LooksLikePlainHttp(first)) {
    handshake.reset();
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(kPlainHttpToTls), kNoThrow);
    (void)written;
    if (!write_ec) {
      std::vector<char> scratch(4096);
      co_await LingeringClose(socket, asio::buffer(scratch), base.Time());
    }
    co_return;
  }
  TlsStream stream(std::move(socket), *tls);
  handshake->Follow(stream.next_layer());
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
  handshake.reset();  // neither the time-out nor the drain touches the socket now
  // Closed by the time-out or the drain, the socket reports no error of its own.
  if (ec || !stream.next_layer().is_open()) co_return;
  // The negotiated protocol decides the connection type: "h2" runs an HTTP/2 session,
  // "http/1.1" or no negotiation at all an HTTP/1 connection.
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  if (length == 2 && protocol[0] == 'h' && protocol[1] == '2') {
    StartHttp2(std::move(stream), std::move(remote), root, base, h2_limits, connections, budget);
  } else {
    StartHttp1(std::move(stream), std::move(remote), root, base, budget, connections);
  }
}
#pragma GCC diagnostic pop

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::string& cert_file,
                                                     const std::string& key_file) {
  if (Error e = CheckReadable(cert_file)) return e;
  if (Error e = CheckReadable(key_file)) return e;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = tls->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    return Error("tls: cipher list: " + OpenSslReason());
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1)
    return Error("tls: failed to load certificate chain " + cert_file + ": " + OpenSslReason());
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Error("tls: private key does not match public key");
    }
    return Error("tls: failed to load private key " + key_file + ": " + OpenSslReason());
  }
  if (SSL_CTX_check_private_key(native) != 1) return Error("tls: private key does not match public key");
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  return tls;
}

Listener::Listener(Handler root) : root_(std::move(root)) {}

Listener::~Listener() { Stop(); }

Error Listener::Open(const ListenerOptions& options) {
  base_ = options.clock != nullptr ? Context(*options.clock) : Context();
  if (options.loops != nullptr) {
    own_loops_.reset();
    loops_ = options.loops;
  } else {
    const int threads = options.threads > 0 ? options.threads : AffinityCpuCount();
    own_loops_ = std::make_unique<EventLoops>(static_cast<std::size_t>(std::max(threads, 1)));
    loops_ = own_loops_.get();
  }

  h2_limits_ = options.h2;
  SetDrain(options.drain_timeout);
  reply_budget_ = std::make_unique<ReplyBudget>(options.reply_budget);
  handshake_timeout_ = options.handshake_timeout;
  max_pending_handshakes_ = options.max_pending_handshakes;

  if (!options.cert_file.empty() || !options.key_file.empty()) {
    auto tls = MakeTlsContext(options.cert_file, options.key_file);
    if (!tls) return tls.error();
    tls_ = std::move(tls.value());
  }

  auto endpoint = ResolveListenAddress(options.address);
  if (!endpoint) return endpoint.error();
  address_ = options.address;

  auto listen_error = [&](std::string_view step, const boost::system::error_code& ec) {
    return Error("listen tcp " + FormatEndpoint(endpoint.value()) + ": " + std::string(step) + ": " +
                 ec.message());
  };
  acceptor_ = std::make_unique<ip::tcp::acceptor>(loops_->At(0));
  boost::system::error_code ec;
  acceptor_->open(endpoint.value().protocol(), ec);
  if (ec) return listen_error("socket", ec);
  acceptor_->set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (endpoint.value().protocol() == ip::tcp::v6()) {
    // An empty host or "::" serves IPv4 clients as well.
    acceptor_->set_option(ip::v6_only(false), ec);
  }
  acceptor_->bind(endpoint.value(), ec);
  if (ec) return listen_error("bind", ec);
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error("listen", ec);
  port_ = acceptor_->local_endpoint(ec).port();
  return Error();
}

void Listener::Fail(Error error) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(error);
    ended_ = true;
  }
  ended_changed_.notify_all();
  if (own_loops_) own_loops_->Stop();
}

asio::awaitable<void> Listener::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(loops_->At(0));
  for (;;) {
    asio::io_context& loop = loops_->Next();
    auto [ec, socket] = co_await acceptor_->async_accept(loop, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (!IsTemporaryAcceptError(ec)) {
        Fail(Error("accept tcp " + address_ + ": " + ec.message()));
        co_return;
      }
      // Out of descriptors or memory: wait a little (5 ms doubling up to 1 s) and retry.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      WriteDiagnosticLine("http: Accept error: " + ec.message() + "; retrying in " +
                          std::to_string(backoff.count()) + "ms");
      pause.expires_after(backoff);
      (void)co_await pause.async_wait(kNoThrow);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    if (tls_ && pending_handshakes_.load(std::memory_order_relaxed) >= max_pending_handshakes_) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(ip::tcp::no_delay(true), ignored);
    auto peer = socket.remote_endpoint(ignored);
    std::string remote = FormatEndpoint(peer);
    if (tls_) {
      auto handshake =
          std::make_shared<PendingHandshake>(loop.get_executor(), connections_, pending_handshakes_);
      asio::co_spawn(loop,
                     ServeTls(std::move(socket), std::move(handshake), handshake_timeout_, tls_,
                              std::move(remote), root_, base_, h2_limits_, connections_, *reply_budget_),
                     asio::detached);
    } else {
      StartHttp1(std::move(socket), std::move(remote), root_, base_, *reply_budget_, connections_);
    }
  }
}

Error Listener::Run() {
  if (!acceptor_) return Error("listener is not open");
  std::promise<void> accept_ended;
  asio::co_spawn(loops_->At(0), AcceptLoop(), [this, &accept_ended](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        Fail(Error(std::string("accept loop failed: ") + e.what()));
      }
    }
    accept_ended.set_value();
  });
  {
    // Running before the loops serve anything, so that a Stop from then on drains them
    // instead of stopping them under the connections' feet.
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  loops_->Start();
  bool failed = false;
  std::chrono::milliseconds drain_timeout{0};
  std::function<void(std::size_t)> drain_started;
  {
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, [this] { return ended_; });
    failed = static_cast<bool>(failure_);
    drain_timeout = drain_timeout_;
    drain_started = drain_started_;
  }
  if (!loops_->At(0).stopped()) {
    // Accepting stops, and the accept loop ends before the listener can go away.
    asio::post(loops_->At(0), [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    });
    auto ended = accept_ended.get_future();
    while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           !loops_->At(0).stopped()) {
    }
    // The requests the connections have taken are answered, for a while; HTTP/2 clients
    // are told by GOAWAY which of their streams those are.
    if (!failed) {
      connections_.ShutdownAll();
      if (drain_started) drain_started(connections_.Counts().open_at_start);
      if (!connections_.WaitEmpty(base_.Time(), drain_timeout)) {
        connections_.AbortAll();
        (void)connections_.WaitEmpty(base_.Time(), kAbortGrace);
      }
    }
  }
  if (own_loops_) own_loops_->Stop();
  std::lock_guard lock(mutex_);
  running_ = false;
  return failure_;
}

void Listener::SetDrain(std::chrono::milliseconds timeout, std::function<void(std::size_t open)> started) {
  std::lock_guard lock(mutex_);
  drain_timeout_ = timeout;
  drain_started_ = std::move(started);
}

void Listener::Stop() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    running = running_;
  }
  ended_changed_.notify_all();
  // A running Run stops its own loops once it has drained.
  if (own_loops_ && !running) own_loops_->Stop();
}

}  // namespace vantor::httpserver
