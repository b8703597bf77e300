#include "lib/httpserver/tlsstream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <new>
#include <utility>

namespace vantor::httpserver {
namespace {

// The BIO between OpenSSL and the socket: it reads and writes the descriptor the socket
// holds at the time of the call, never blocks, and never raises SIGPIPE.
TcpSocket& SocketOf(BIO* bio) { return *static_cast<TcpSocket*>(BIO_get_data(bio)); }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int SocketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(SocketOf(bio).native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (WouldBlock(errno)) BIO_set_retry_write(bio);
  return 0;
}

int SocketRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(SocketOf(bio).native_handle(), data, size, MSG_DONTWAIT);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(bio);
  if (n == 0) errno = 0;  // the peer's end: no error of the system's
  return 0;
}

long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // Made once and kept for the life of the process, as OpenSSL's own methods are.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, SocketWrite);
    BIO_meth_set_read_ex(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketControl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(TcpSocket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    if (bio != nullptr) BIO_free(bio);
    if (ssl_ != nullptr) SSL_free(ssl_);
    throw std::bad_alloc();
  }
  SSL_set_mode(
      ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes what the socket has (up to a record buffer) rather than a record's
  // header and then its body; bytes read ahead count as held (SSL_has_pending).
  SSL_set_read_ahead(ssl_, 1);
  BIO_set_data(bio, &socket_);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {
  if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), &socket_);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsStream::Step TlsStream::Attempt(Kind kind, asio::mutable_buffer in, asio::const_buffer out) {
  ERR_clear_error();
  errno = 0;
  std::size_t bytes = 0;
  int result = 0;
  switch (kind) {
    case Kind::kHandshake:
      result = SSL_do_handshake(ssl_);
      break;
    case Kind::kRead:
      if (in.size() == 0) return Step{};
      result = SSL_read_ex(ssl_, in.data(), in.size(), &bytes);
      break;
    case Kind::kWrite:
      if (out.size() == 0) return Step{};
      result = SSL_write_ex(ssl_, out.data(), out.size(), &bytes);
      break;
  }
  if (result > 0) return Step{Want::kDone, bytes, {}};
  const int saved_errno = errno;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step{Want::kRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return Step{Want::kWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return Step{Want::kDone, 0, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (saved_errno != 0) return Step{Want::kDone, 0, {saved_errno, boost::system::system_category()}};
      return Step{Want::kDone, 0, asio::ssl::error::stream_truncated};
    default: {
      const unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return Step{Want::kDone, 0, asio::ssl::error::stream_truncated};
      return Step{Want::kDone, 0, {static_cast<int>(code), asio::error::get_ssl_category()}};
    }
  }
}

}  // namespace vantor::httpserver
