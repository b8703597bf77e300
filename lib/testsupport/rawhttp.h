// A raw HTTP/1.x client for tests: sends bytes exactly as given and parses replies
// strictly, so tests can exercise malformed input, pipelining and framing.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::testsupport {

struct RawReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // de-chunked
  bool chunked = false;

  // The first value of `name` (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // How many times `name` occurs.
  std::size_t HeaderCount(std::string_view name) const;
};

class RawConnection final {
 public:
  // Connects to host:port (IPv4 or IPv6 literal, or "localhost"). Fails the calling test
  // when the connection cannot be made. Each Send goes out at once (no coalescing).
  RawConnection(const std::string& host, std::uint16_t port);
  // Connects like the constructor, but a connection that cannot be made is no failure:
  // nullptr then.
  static std::unique_ptr<RawConnection> TryConnect(const std::string& host, std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const noexcept { return fd_ >= 0; }
  // Sends all of `data`; false when the connection refuses it.
  bool Send(std::string_view data);
  // Reads one reply. `head_request`: the reply has no body whatever its headers say.
  // nullopt when the connection closed or broke first, or nothing complete arrived within
  // `timeout`.
  std::optional<RawReply> ReadReply(bool head_request = false,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection (EOF or reset) within `timeout`, after
  // discarding whatever else it sends.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the connection.
  void Close();
  // Closes the connection with a reset instead of the orderly end.
  void Reset();
  // Ends the sending side only (the server reads the end); replies can still be read.
  bool ShutdownWrite();
  // The first `n` bytes received and not yet consumed, without consuming them; nullopt
  // when fewer arrived within `timeout`.
  std::optional<std::string> Peek(std::size_t n,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes received but not yet consumed by ReadReply.
  const std::string& Pending() const noexcept { return buffer_; }
  // True once a send or a read has failed because the peer reset the connection.
  bool WasReset() const noexcept { return reset_; }

 private:
  RawConnection(const std::string& host, std::uint16_t port, bool failure_fails_test);
  void NoteError(int error) noexcept {
    if (error == ECONNRESET || error == EPIPE) reset_ = true;
  }
  // Reads more into buffer_; false on EOF, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool reset_ = false;
};

// One request and its reply on a fresh connection.
std::optional<RawReply> RoundTrip(const std::string& host, std::uint16_t port, std::string_view request,
                                  bool head_request = false);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

}  // namespace vantor::testsupport
