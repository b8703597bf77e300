// A gRPC connection for long-lived calls to a cluster of equal servers (etcd, say): one
// HTTP/2 connection at a time, to one of its hosts, plaintext or TLS.
//
// Beside calls that send one message and receive one, it carries streams: a call sends
// messages whenever the caller has one and hands each received message to its handler as
// it arrives, for as long as both sides keep the stream open. Received data is consumed
// as it arrives, so the stream's and the connection's windows stay open however long a
// stream lives.
//
// While any call is open the connection pings its peer every `ping_time`; a ping not
// acknowledged within `ping_timeout` ends the connection, so a peer that vanished
// without a FIN is found. A lost connection ends its calls with Unavailable and is made
// again, to the next host, after a back-off. Calls made while no connection is ready
// wait for one (until their deadline, when they have one).
//
// Every state change (connecting, ready, transient failure, shutdown) is reported to the
// connection's watcher. Methods may be called from any thread; the watcher and the call
// handlers run on the connection's loop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/rpcclient/h2channel.h"
#include "lib/rpcclient/status.h"

namespace vantor::rpcclient {

class StreamConnection;
class StreamLink;

// The files of a TLS client: its certificate and key (PEM), and the CA certificates that
// the server's certificate must chain to. With `skip_verify` the server's certificate is
// not checked at all.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  bool skip_verify = false;
};

// A client TLS context that offers ALPN "h2", presents the certificate and trusts the CA
// file's certificates (none when the file holds none). Fails with the file's or the
// certificate's error.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientTlsContext(const TlsFiles& files);

struct StreamConnectionSettings {
  // One connection attempt: name resolution, connect, TLS and the HTTP/2 handshake.
  std::chrono::milliseconds dial_timeout{5000};
  // Pings while a call is open; zero `ping_time` sends none.
  std::chrono::milliseconds ping_time{5000};
  std::chrono::milliseconds ping_timeout{5000};
  // Pause after a whole round of hosts failed: `initial_backoff`, growing by half each
  // round up to `max_backoff`. A connection that was ready and broke is made again at once.
  std::chrono::milliseconds initial_backoff{200};
  std::chrono::milliseconds max_backoff{3000};
  // The largest message a call accepts.
  std::size_t max_message_size = 64 * 1024 * 1024;
  // Null: plaintext.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Hears about one call, on the connection's loop.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // One message from the server.
  virtual void OnMessage(std::string_view message) = 0;
  // The call has ended: its status from the server, Unavailable when the connection
  // failed, DeadlineExceeded or Canceled when it was given up. Called once, last.
  virtual void OnEnd(CallStatus status) = 0;
};

// One call on a StreamConnection. Methods may be called from any thread at any time.
class StreamCall final {
 public:
  // Queues `message` to be sent (framed as one gRPC message).
  void Send(std::string message);
  // Sends END_STREAM after the queued messages: the caller sends nothing more.
  void CloseSend();
  // Ends the call: the stream is reset and the handler hears Canceled.
  void Cancel();

 private:
  friend class StreamConnection;
  friend class StreamLink;
  struct State;
  explicit StreamCall(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class StreamConnection final : public std::enable_shared_from_this<StreamConnection> {
 public:
  using StateWatcher = std::function<void(ChannelState state, const std::string& why)>;

  // `hosts` are "host:port", optionally with an "http://" or "https://" in front. Dial
  // limits, pings, back-offs and call deadlines are kept on `clock`.
  StreamConnection(boost::asio::io_context& loop, const Clock& clock, std::vector<std::string> hosts,
                   StreamConnectionSettings settings, StateWatcher watcher);
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // Starts connecting. Once.
  void Open();
  // Replaces the hosts used by the next connection attempts; the ready connection stays.
  void SetHosts(std::vector<std::string> hosts);
  // Ends every call with Unavailable, closes the connection and stops; the watcher
  // hears kShutdown. Waits for the loop when called from another thread.
  void Close();

  ChannelState State() const noexcept { return state_.load(std::memory_order_acquire); }

  // Starts a call of `method` ("/package.Service/Method") with `metadata`. It waits for
  // a ready connection, until `deadline` when one is given; the deadline also ends the
  // call itself, and is sent as "grpc-timeout".
  StreamCall Start(std::string method, std::vector<std::pair<std::string, std::string>> metadata,
                   std::optional<SteadyClock::time_point> deadline, std::shared_ptr<StreamHandler> handler);

 private:
  friend class StreamLink;
  friend class StreamCall;

  void Connect();
  void AttemptFailed(const std::string& why);
  void SetState(ChannelState state, const std::string& why);
  void StartOnLoop(const std::shared_ptr<StreamCall::State>& call);
  void EndCall(StreamCall::State& call, CallStatus status);
  void OnLinkReady();
  void OnLinkLost(const std::string& why, bool was_ready);
  void ArmPing();

  boost::asio::io_context& loop_;
  const Clock& clock_;
  const StreamConnectionSettings settings_;
  StateWatcher watcher_;
  std::atomic<ChannelState> state_{ChannelState::kIdle};

  // Loop thread only.
  std::vector<std::string> hosts_;
  std::size_t next_host_ = 0;
  std::size_t failures_in_round_ = 0;
  std::chrono::milliseconds backoff_;
  std::shared_ptr<StreamLink> link_;  // the attempt in progress or the ready connection
  std::vector<std::shared_ptr<StreamCall::State>> waiting_;  // for a ready connection
  bool closed_ = false;
  std::unique_ptr<ClockTimer> pause_;
};

// The host and port of a host entry ("https://h:2379" gives h and 2379); the port is
// empty when there is none.
std::pair<std::string, std::string> SplitHostEntry(std::string_view entry);

}  // namespace vantor::rpcclient
