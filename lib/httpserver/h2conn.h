// The HTTP/2 connection: the read loop and the write loop of one TLS connection that
// negotiated "h2", driving its H2Session on the event loop that owns the connection.
#pragma once

#include <string>

#include "lib/httpserver/connectionset.h"
#include "lib/httpserver/h2session.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/http1conn.h"

namespace vantor::httpserver {

// Serves HTTP/2 on a handshaken TLS stream until the client closes the connection, the
// session ends it (GOAWAY), or it fails. Runs on the stream's executor; `root` and
// `connections` must outlive every connection. Listed in `connections`, the connection
// shuts down with a graceful GOAWAY (the streams it has taken are still served). Each
// request's context is a cancellable child of `base`, whose clock also times the
// connection's stall checks and budgets. Large replies waiting for the client count
// against `budget`, shared with the listener's other connections.
void StartHttp2(TlsStream stream, std::string remote_addr, const Handler& root, const Context& base,
                const H2Limits& limits, ConnectionSet& connections, ReplyBudget& budget);

}  // namespace vantor::httpserver
