// A small HTTP/2 server for testing gRPC clients against the faults of real servers and
// networks: it may never send its SETTINGS, freeze, acknowledge pings late, refuse or
// reset streams, send GOAWAY below the calls it holds, or drop the connection.
//
// It listens on 127.0.0.1 (a free port) and serves every connection on one thread of
// its own. Each request, once its body has arrived, is given to the test's Answer, which
// says what the server does with it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testsupport {

// What happens to a connection as a whole.
enum class H2Fault : std::uint8_t {
  kNone,
  kNoSettings,           // accepts and reads, but never sends a frame
  kFreezeAfterSettings,  // sends its SETTINGS, then neither reads nor writes again
  kLatePingAcks,         // acknowledges pings after H2FaultServer::Options::ping_ack_delay
};

// One request as the server saw it, and what it does with it.
class H2Request {
 public:
  std::int32_t stream_id = 0;
  int connection = 0;  // 1 for the first connection the server accepted, and so on
  std::string path;
  std::string grpc_timeout;  // the "grpc-timeout" header, empty when absent
  std::string body;          // the request's DATA, gRPC framing included
  // The size of the connection's header compression table once the request's headers
  // were decoded: what the client's headers have added to it so far.
  std::size_t header_table_size = 0;

  // Answers with one gRPC message (`payload`, framed here) and grpc-status 0, after
  // `delay`.
  void Reply(std::string payload, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Answers with a trailers-only reply carrying `code` and `message`.
  void Status(int code, std::string message = "");
  // Resets the stream with the HTTP/2 error `code`.
  void Reset(std::uint32_t code);
  // Sends GOAWAY with `last_stream_id` and NO_ERROR; the request is answered by what
  // follows (nothing: it stays unanswered).
  void Goaway(std::int32_t last_stream_id);
  // Closes the connection at once, without GOAWAY.
  void Drop();
  // Leaves the request unanswered.
  void Hold() {}

 private:
  friend class H2FaultServer;
  struct Command {
    enum Kind : std::uint8_t { kReply, kStatus, kReset, kGoaway, kDrop } kind;
    std::string text;
    std::uint32_t code = 0;
    std::chrono::milliseconds delay{0};
  };
  std::vector<Command> commands_;
};

class H2FaultServer final {
 public:
  using Answer = std::function<void(H2Request&)>;

  struct Options {
    H2Fault fault = H2Fault::kNone;
    std::chrono::milliseconds ping_ack_delay{0};
    std::uint32_t max_concurrent_streams = 100;
  };

  H2FaultServer(Options options, Answer answer);
  explicit H2FaultServer(Answer answer) : H2FaultServer(Options(), std::move(answer)) {}
  ~H2FaultServer();
  H2FaultServer(const H2FaultServer&) = delete;
  H2FaultServer& operator=(const H2FaultServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Pings received, on every connection.
  int Pings() const { return pings_.load(); }
  // Requests received (their body complete), in order.
  std::vector<H2Request> Requests() const;
  // Connections still open.
  int OpenConnections() const { return open_.load(); }
  // From now on the server neither reads, writes nor accepts (the kernel still accepts
  // into the listening queue), as a process stopped by a signal.
  void Freeze() { frozen_ = true; }
  // Changes the fault of connections accepted from now on.
  void SetFault(H2Fault fault) { fault_ = fault; }

 private:
  struct Connection;
  void Run();

  const Options options_;
  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<H2Fault> fault_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> pings_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::vector<H2Request> requests_;
  std::thread thread_;
};

// The gRPC message framing of `payload`.
std::string GrpcFrame(const std::string& payload);

}  // namespace vantor::testsupport
