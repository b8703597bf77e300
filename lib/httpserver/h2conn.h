// The HTTP/2 connection: the read loop and the write loop of one TLS connection that
// negotiated "h2", driving its H2Session on the event loop that owns the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "lib/httpserver/h2session.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/http1conn.h"

namespace vantor::httpserver {

class H2Connection;

// The HTTP/2 connections of one listener, so that stopping it can end each gracefully.
// Thread-safe.
class H2Connections final {
 public:
  H2Connections() = default;
  H2Connections(const H2Connections&) = delete;
  H2Connections& operator=(const H2Connections&) = delete;

  // Sends every connection GOAWAY: the streams it has taken are still served, then it
  // closes. Connections that start afterwards are sent GOAWAY at once.
  void ShutdownAll();
  // Waits until no connection is left or `timeout` has passed on `clock`; true when none
  // is left.
  bool WaitEmpty(const Clock& clock, std::chrono::milliseconds timeout);
  std::size_t Count();

 private:
  friend class H2Connection;
  // False when the connections are shutting down (the new one is then sent GOAWAY).
  bool Add(H2Connection* connection);
  void Remove(H2Connection* connection);

  std::mutex mutex_;
  std::condition_variable changed_;
  H2Connection* first_ = nullptr;
  std::size_t count_ = 0;
  bool shutting_down_ = false;
};

// Serves HTTP/2 on a handshaken TLS stream until the client closes the connection, the
// session ends it (GOAWAY), or it fails. Runs on the stream's executor; `root` and
// `connections` must outlive every connection. Each request's context is a cancellable
// child of `base`, whose clock also times the connection's stall checks and budgets.
// Large replies waiting for the client count against `budget`, shared with the
// listener's other connections.
void StartHttp2(TlsStream stream, std::string remote_addr, const Handler& root, const Context& base,
                const H2Limits& limits, H2Connections& connections, ReplyBudget& budget);

}  // namespace vantor::httpserver
