// The server side of a TLS connection over a TCP socket, holding no buffers of its own:
// OpenSSL reads each record straight from the socket and writes straight to it, and an
// operation that has to wait waits for the socket to become readable or writable. With
// OpenSSL's record buffers released between records, an idle connection holds its SSL
// object and nothing else.
//
// The interface is the part of Asio's TLS stream that the connections use: an
// asynchronous handshake, read_some and write_some (for asio::async_write), the socket
// as next layer, the SSL object as native handle. As with any Asio stream, one read and
// one write may be in progress at once, both on the socket's executor; a completed
// operation never completes inside the call that started it. Cancelling or closing the
// socket ends a waiting operation with operation_aborted; after close, no byte goes to
// whatever descriptor the number is given to next.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace vantor::httpserver {

namespace asio = boost::asio;
using TcpSocket = asio::ip::tcp::socket;

class TlsStream final {
 public:
  using executor_type = TcpSocket::executor_type;
  using next_layer_type = TcpSocket;
  using lowest_layer_type = TcpSocket::lowest_layer_type;

  // The server side of a connection on `socket` with `context`'s settings (certificate,
  // protocols, ALPN). Throws std::bad_alloc when OpenSSL cannot make the connection.
  TlsStream(TcpSocket socket, asio::ssl::context& context);
  // Only while no operation is in progress.
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  TcpSocket& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  SSL* native_handle() noexcept { return ssl_; }

  // Completes with void(error_code) once the handshake is done. Only the server side.
  template <typename Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        Op<false>{*this, Kind::kHandshake, {}, {}}, token, socket_);
  }

  // Completes with void(error_code, bytes) once some bytes of the first non-empty buffer
  // have been read; asio::error::eof when the peer closed the TLS connection properly.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<true>{*this, Kind::kRead, FirstNonEmpty<asio::mutable_buffer>(buffers), {}}, token, socket_);
  }

  // Completes with void(error_code, bytes) once some bytes of the first non-empty buffer
  // have been written (a record at least, or all of them).
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<true>{*this, Kind::kWrite, {}, FirstNonEmpty<asio::const_buffer>(buffers)}, token, socket_);
  }

 private:
  // SSL_read and SSL_write take one buffer, so a read or write works on the first buffer with
  // room or bytes; a sequence with none gives an empty buffer.
  template <typename Buffer, typename Buffers>
  static Buffer FirstNonEmpty(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer b(*it); b.size() > 0) return b;
    return Buffer();
  }

  enum class Kind { kHandshake, kRead, kWrite };
  enum class Want { kDone, kRead, kWrite };
  struct Step {
    Want want = Want::kDone;
    std::size_t bytes = 0;
    boost::system::error_code ec;
  };

  // One attempt of the OpenSSL call behind `kind`.
  Step Attempt(Kind kind, asio::mutable_buffer in, asio::const_buffer out);

  template <bool kWithBytes>
  struct Op {
    TlsStream& stream;
    Kind kind;
    asio::mutable_buffer in;
    asio::const_buffer out;
    int state = 0;  // 0: not started, 1: waiting for the socket, 2: result ready
    Step result{};

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (state == 2) return Complete(self);
      if (state == 1 && ec) {
        result = Step{Want::kDone, 0, ec};
        return Complete(self);
      }
      const bool started = state == 1;
      result = stream.Attempt(kind, in, out);
      if (result.want != Want::kDone) {
        state = 1;
        stream.socket_.async_wait(result.want == Want::kRead ? TcpSocket::wait_read : TcpSocket::wait_write,
                                  std::move(self));
        return;
      }
      if (started) return Complete(self);
      // Done at once: completed through the executor, not inside the starting call.
      state = 2;
      asio::post(stream.get_executor(), std::move(self));
    }

    template <typename Self>
    void Complete(Self& self) {
      if constexpr (kWithBytes) {
        self.complete(result.ec, result.bytes);
      } else {
        self.complete(result.ec);
      }
    }
  };

  TcpSocket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace vantor::httpserver
