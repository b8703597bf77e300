#include "lib/httpserver/h2conn.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "lib/base/awaitable.h"
#include "lib/base/diagline.h"
#include "lib/base/threadlocalpool.h"
#include "lib/httpserver/lingeringclose.h"

namespace vantor::httpserver {
namespace {

// Read at once from the TLS stream, which keeps a whole record itself.
constexpr std::size_t kReadSize = 4 * 1024;
// Read storage, held only while bytes are read, and shared per thread.
using ReadBuffers = ThreadLocalPool<std::unique_ptr<char[]>, 32>;
// Written in one go; what is left waits for the write to finish.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Output storage, shared per thread with other reply buffers.
using WriteBuffers = ThreadLocalPool<std::string, 8>;
// What an empty string holds in place: no storage of its own.
const std::size_t kNoStorage = std::string().capacity();

}  // namespace

class H2Connection final : public TrackedConnection, public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(TlsStream stream, std::string remote_addr, const Handler& root, const Context& base,
               const H2Limits& limits, ConnectionSet& connections, ReplyBudget& budget)
      : stream_(std::move(stream)),
        connections_(connections),
        session_(stream_.get_executor(), root, base, std::move(remote_addr), limits, budget,
                 [this] { Flush(); }),
        watch_(base.Time().NewTimer(stream_.get_executor())) {}

  ~H2Connection() {
    if (listed_) connections_.Remove(this, shut_down_ ? session_.HandlersDone() - done_at_shutdown_ : 0);
  }

  void Start() {
    listed_ = true;
    const bool serving = connections_.Add(this);
    auto self = shared_from_this();
    asio::co_spawn(
        stream_.get_executor(),
        [self, serving]() -> asio::awaitable<void> {
          if (!serving) self->BeginShutdown();
          co_await self->Run();
        },
        [](std::exception_ptr failure) {
          if (!failure) return;
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            WriteDiagnosticLine(std::string("http2: connection failed: ") + e.what());
          } catch (...) {
            WriteDiagnosticLine("http2: connection failed");
          }
        });
  }

  // From any thread: GOAWAY, then the connection ends once its streams are done.
  void Shutdown() override {
    asio::post(stream_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->BeginShutdown();
        self->Flush();
      }
    });
  }

  // From any thread: the connection is cut, its requests in flight see their client gone.
  void Abort() override {
    asio::post(stream_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Cut();
    });
  }

 private:
  asio::awaitable<void> Run() {
    session_.Start();
    Flush();
    while (!session_.Finished() && !aborted_) {
      // With no byte held by OpenSSL, the connection waits for the socket to become
      // readable without holding read storage, so an idle one holds none.
      if (SSL_has_pending(stream_.native_handle()) == 0) {
        if (in_) ReadBuffers::Give(std::move(in_));
        auto [wait_ec] = co_await stream_.next_layer().async_wait(TcpSocket::wait_read, kNoThrow);
        if (wait_ec) {
          if (wait_ec == asio::error::operation_aborted && session_.Finished()) break;
          peer_gone_ = true;
          break;
        }
      }
      TakeReadBuffer();
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in_.get(), kReadSize), kNoThrow);
      if (ec || n == 0) {
        if (ec == asio::error::operation_aborted && session_.Finished()) break;
        peer_gone_ = true;
        break;
      }
      session_.Receive(std::span<const char>(in_.get(), n));
      Flush();
    }
    if (peer_gone_ || aborted_) session_.ConnectionLost();
    // What the session still has to say (GOAWAY) goes out before the connection closes.
    if (writing_) {
      auto park = [this](ParkedCoroutine handler) { written_.emplace(std::move(handler)); };
      co_await Park(park);
    }
    co_await Close();
    session_.ConnectionLost();
  }

  void TakeReadBuffer() {
    if (!in_) in_ = ReadBuffers::Take();
    if (!in_) in_ = std::make_unique<char[]>(kReadSize);
  }

  void Flush() {
    if (writing_ || closing_) return;
    // The output storage comes from the thread's pool while there is something to send,
    // so an idle connection holds none and a busy one does not grow it anew each time.
    if (out_.capacity() <= kNoStorage) out_ = WriteBuffers::Take();
    out_.clear();
    session_.Produce(out_, kWriteBatch);
    if (out_.empty()) {
      if (out_.capacity() <= kWriteBatch * 2) WriteBuffers::Give(std::move(out_));
      out_ = std::string();
      if (written_) {
        ParkedCoroutine resume = std::move(*written_);
        written_.reset();
        asio::post(std::move(resume));
      }
      if (session_.Finished()) {
        // Ends the read loop when it waits for input the session no longer wants.
        boost::system::error_code ignored;
        stream_.next_layer().cancel(ignored);
      } else {
        Watch();
      }
      return;
    }
    writing_ = true;
    write_started_ = session_.Time().Now();
    Watch();
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->Cut();
                          if (self->written_) {
                            ParkedCoroutine resume = std::move(*self->written_);
                            self->written_.reset();
                            asio::post(std::move(resume));
                          }
                          return;
                        }
                        self->Flush();
                      });
  }

  // Watches, while something waits to be sent, for a client that keeps it waiting: a
  // write the client does not take in, or a reply held by a window it does not open.
  void Watch() {
    if (watching_ || closing_) return;
    if (!writing_ && !session_.HasUnsentReplies()) return;
    watching_ = true;
    watch_->WaitUntil(
        session_.Time().Now() + session_.Limits().stall_timeout / 2, [self = shared_from_this()] {
          self->watching_ = false;
          if (self->closing_) return;
          const auto now = self->session_.Time().Now();
          if (self->writing_ && now - self->write_started_ >= self->session_.Limits().stall_timeout) {
            self->Cut();
            return;
          }
          self->session_.CheckStalls(now);
          self->Flush();
          self->Watch();
        });
  }

  void BeginShutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    done_at_shutdown_ = session_.HandlersDone();
    session_.Shutdown();
  }

  // Cuts the connection: the read loop ends and every request in flight sees its client
  // gone.
  void Cut() {
    aborted_ = true;
    boost::system::error_code ignored;
    stream_.next_layer().cancel(ignored);
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> Close() {
    closing_ = true;
    watch_->Cancel();
    watching_ = false;
    auto& socket = stream_.next_layer();
    if (!peer_gone_ && !aborted_) {
      // The client may still be sending: closing with its input unread would reset the
      // connection before it has read the last frames (GOAWAY).
      TakeReadBuffer();
      co_await LingeringClose(socket, asio::buffer(in_.get(), kReadSize), session_.Time());
      co_return;
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  TlsStream stream_;
  ConnectionSet& connections_;
  H2Session session_;
  std::unique_ptr<char[]> in_;
  std::string out_;
  std::unique_ptr<ClockTimer> watch_;
  SteadyClock::time_point write_started_{};
  std::optional<ParkedCoroutine> written_;  // the read loop, waiting for the last write
  std::uint64_t done_at_shutdown_ = 0;
  bool listed_ = false;
  bool shut_down_ = false;
  bool writing_ = false;
  bool watching_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool peer_gone_ = false;
};

void StartHttp2(TlsStream stream, std::string remote_addr, const Handler& root, const Context& base,
                const H2Limits& limits, ConnectionSet& connections, ReplyBudget& budget) {
  auto connection = std::make_shared<H2Connection>(std::move(stream), std::move(remote_addr), root, base,
                                                   limits, connections, budget);
  connection->Start();
}

}  // namespace vantor::httpserver
