// The listener: a fixed pool of event-loop threads, one per CPU the process may run on,
// accepting connections on one socket and serving each on one of the loops.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/eventloops.h"
#include "lib/httpserver/connectionset.h"
#include "lib/httpserver/h2conn.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/replybudget.h"

namespace vantor::httpserver {

struct ListenerOptions {
  std::string address;    // "host:port"
  std::string cert_file;  // PEM certificate chain; TLS when this or key_file is set
  std::string key_file;   // PEM private key
  int threads = 0;        // event loops; 0: one per CPU in the affinity mask
  // Loops to serve on, shared with others (such as the RPC client) and left running
  // when the listener ends; the listener makes its own (`threads` of them) when null.
  EventLoops* loops = nullptr;
  // The clock of the requests' contexts (their deadlines); the real clock when null. Must
  // outlive the listener.
  const Clock* clock = nullptr;
  // Limits and defences of HTTP/2 connections (TLS only).
  H2Limits h2{};
  // How long stopping the listener waits for its connections to answer the requests
  // they have taken; those still open then are cut.
  std::chrono::milliseconds drain_timeout{5000};
  // Reply bytes that all connections together may hold for clients that read slowly;
  // a large reply beyond it is refused (see ReplyBudget).
  std::size_t reply_budget = kDefaultReplyBudget;
  // How long a TLS client has, from the moment its connection is accepted, to complete
  // its handshake (measured on `clock`); the connection is closed then.
  std::chrono::milliseconds handshake_timeout{10000};
  // TLS connections that may be in their handshake at once; one accepted beyond it is
  // closed at once, before any TLS state is made for it.
  std::size_t max_pending_handshakes = 1024;
};

// Builds the server's TLS context: TLS 1.2 at least, forward-secret AEAD ciphers, the
// application protocols "h2" and then "http/1.1" offered by ALPN (the server's order
// wins). Errors name the file that failed.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& cert_file,
                                                                  const std::string& key_file);

class Listener final {
 public:
  // `root` answers every request; it must outlive the listener.
  explicit Listener(Handler root);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Resolves the address, loads the TLS files, binds and listens.
  Error Open(const ListenerOptions& options);
  // The bound port (after Open).
  std::uint16_t Port() const noexcept { return port_; }
  // Serves on the loops until the listener fails (returns the failure) or Stop is
  // called (returns no error). Blocks the calling thread. After Stop the listening
  // socket closes at once (new connections are refused) and the open connections drain:
  // a TLS connection still in its handshake or an idle HTTP/1 connection closes, a busy
  // one answers the request it has taken with "Connection: close" and then closes, an HTTP/2 connection gets
  // a graceful GOAWAY and closes once the streams it has taken are answered. Run waits up to the drain time
  // for that, then cuts the connections still open and gives their handlers a moment
  // (kAbortGrace) to see their client gone and finish.
  Error Run();
  // Ends Run from any thread: the listener's own loops stop once it has drained; shared
  // loops stop accepting on this listener and go on.
  void Stop();
  // From any thread before Stop: replaces the drain time of the options, and sets what
  // Run calls (on its own thread) once the listening socket is closed and the
  // connections open then (their count is passed) have been told to drain.
  void SetDrain(std::chrono::milliseconds timeout, std::function<void(std::size_t open)> started = nullptr);
  // Connections (HTTP/1, HTTP/2, and TLS ones still in their handshake) open now.
  std::size_t Connections() { return connections_.Count(); }
  // What the drain after Stop did (all zero before).
  DrainCounts Drained() { return connections_.Counts(); }

  // How long Run waits, once the drain time is up and the rest are cut, for their
  // handlers to end.
  static constexpr std::chrono::milliseconds kAbortGrace{1000};

 private:
  boost::asio::awaitable<void> AcceptLoop();
  void Fail(Error error);

  Handler root_;
  Context base_;  // what every request's context derives from
  // Declared before the loops: connections that end with them still report here.
  H2Limits h2_limits_;
  ConnectionSet connections_;
  std::unique_ptr<EventLoops> own_loops_;
  EventLoops* loops_ = nullptr;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::milliseconds drain_timeout_{0};
  std::function<void(std::size_t)> drain_started_;
  std::unique_ptr<ReplyBudget> reply_budget_;
  std::chrono::milliseconds handshake_timeout_{0};
  std::size_t max_pending_handshakes_ = 0;
  // TLS connections accepted and not yet through their handshake (any loop).
  std::atomic<std::size_t> pending_handshakes_{0};
  std::string address_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  bool running_ = false;
  Error failure_;
};

}  // namespace vantor::httpserver
