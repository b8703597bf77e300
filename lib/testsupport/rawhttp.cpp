/*
 * Speaks HTTP/1 over a plain socket, so that a test decides exactly which bytes are sent. Received
 * bytes gather in buffer_, from which ReadReply cuts one reply at a time; bytes beyond a reply of
 * known length stay there for the next call. Peek looks ahead without taking anything, and
 * WaitClosed adds what it reads to the same buffer. Calls with a timeout turn it into one deadline
 * for the whole operation, not one per read.
 */
#include "lib/testsupport/rawhttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vantor::testsupport {
namespace {

// The casts matter: tolower on a negative char value is undefined.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> RawReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (IEquals(key, name)) return value;
  return std::nullopt;
}

std::size_t RawReply::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) n += IEquals(key, name) ? 1 : 0;
  return n;
}

RawConnection::RawConnection(const std::string& host, std::uint16_t port) : RawConnection(host, port, true) {}

std::unique_ptr<RawConnection> RawConnection::TryConnect(const std::string& host, std::uint16_t port) {
  std::unique_ptr<RawConnection> connection(new RawConnection(host, port, false));
  if (!connection->Connected()) return nullptr;
  return connection;
}

// Tries the resolved addresses in order and keeps the first that connects, so a name with both an
// IPv6 and an IPv4 address works when only one has a listener. `failure_fails_test` governs failed
// connects only; a host that does not resolve fails the test either way.
RawConnection::RawConnection(const std::string& host, std::uint16_t port, bool failure_fails_test) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    ADD_FAILURE() << "cannot resolve " << host;
    return;
  }
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0 && failure_fails_test)
    ADD_FAILURE() << "cannot connect to " << host << ":" << port << ": " << std::strerror(errno);
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::Reset() {
  if (fd_ < 0) return;
  // Lingering with a zero timeout makes close discard unsent data and send RST instead of FIN, so
  // it must be set before Close.
  linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Close();
}

bool RawConnection::ShutdownWrite() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

// Joins buffer_ with bytes peeked from the kernel, which stay there for later reads. With n = 10
// and 4 bytes buffered it asks for 6. Until all 6 have come it sleeps and looks again, as a poll
// would return at once for those already waiting.
std::optional<std::string> RawConnection::Peek(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < n) {
    if (fd_ < 0) return std::nullopt;
    std::string chunk(n - buffer_.size(), '\0');
    ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got > 0 && buffer_.size() + static_cast<std::size_t>(got) >= n)
      return buffer_ + chunk.substr(0, n - buffer_.size());
    if (got == 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return buffer_.substr(0, n);
}

bool RawConnection::Send(std::string_view data) {
  while (!data.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; otherwise SIGPIPE would kill
    // the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) NoteError(errno);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

// Does at most one recv, adding up to 16 KiB to buffer_. False stands for a passed deadline, the
// peer's close and an error alike, so callers stop at the first one.
bool RawConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) NoteError(errno);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Nothing is consumed until the head has been parsed. A nullopt after that leaves buffer_ part-way
// through a reply, so no further reply can be read from the connection.
std::optional<RawReply> RawConnection::ReadReply(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(deadline)) return std::nullopt;

  RawReply reply;
  std::string_view head(buffer_.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and the reason at 13; 12 characters are the
  // least that hold a code.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
  reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  reply.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : std::string_view());
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  buffer_.erase(0, header_end + 4);

  // A HEAD reply may give the Content-Length of a body that is not sent, and waiting for it would
  // run into the timeout. A 1xx reply is returned by itself; the next call reads the final one.
  bool no_body = head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  auto te = reply.Header("Transfer-Encoding");
  auto length = reply.Header("Content-Length");
  if (no_body) return reply;
  if (te && IEquals(*te, "chunked")) {
    reply.chunked = true;
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!Fill(deadline)) return std::nullopt;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1" gives
      // 26.
      std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      buffer_.erase(0, eol + 2);
      if (size == 0) {
        while ((eol = buffer_.find("\r\n")) == std::string::npos)
          if (!Fill(deadline)) return std::nullopt;
        buffer_.erase(0, eol + 2);  // no trailers are expected
        return reply;
      }
      // The 2 extra bytes are the line end after the chunk's data: a chunk of size 5 waits for 7
      // bytes, keeps 5 and drops 7 from the buffer.
      while (buffer_.size() < size + 2)
        if (!Fill(deadline)) return std::nullopt;
      reply.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  if (length) {
    std::size_t size = std::stoul(*length);
    while (buffer_.size() < size)
      if (!Fill(deadline)) return std::nullopt;
    reply.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return reply;
  }
  // With neither header the body runs until the peer closes. The deadline ends the loop too, and
  // what has come by then is returned as the body.
  while (Fill(deadline)) {
  }
  reply.body = std::move(buffer_);
  buffer_.clear();
  return reply;
}

// Data that arrives meanwhile is kept in buffer_ for ReadReply. A receive error, such as a reset,
// counts as closed just like an orderly end.
bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) NoteError(errno);
    if (n <= 0) return true;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<RawReply> RoundTrip(const std::string& host, std::uint16_t port, std::string_view request,
                                  bool head_request) {
  RawConnection connection(host, port);
  if (!connection.Connected() || !connection.Send(request)) return std::nullopt;
  return connection.ReadReply(head_request);
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. Returns 0
// when either call fails.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace vantor::testsupport
