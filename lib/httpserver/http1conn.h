// The HTTP/1.x connection: reads requests one after another from a byte stream, runs the
// root handler for each on the connection's task, and writes the replies in order.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "lib/httpserver/connectionset.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/replybudget.h"
#include "lib/httpserver/tlsstream.h"

namespace vantor::httpserver {

// Serves HTTP/1.0 and HTTP/1.1 on an accepted (and, for TLS, handshaken) stream until the
// client closes the connection or it fails. Runs as a task on the stream's executor;
// `root` and `budget` (which bounds the reply bytes that all connections together hold
// for slow clients) must outlive every connection. `remote_addr` is the peer as
// "host:port". Each request's context is a cancellable child of `base` (which carries
// the server's clock). The connection is listed in `connections` (which must outlive
// it), which can tell it to shut down: idle (no request begun, no byte of one waiting), it
// closes at once; otherwise the request it has taken is answered with "Connection: close"
// and the connection closes after it.
void StartHttp1(TcpSocket stream, std::string remote_addr, const Handler& root, const Context& base,
                ReplyBudget& budget, ConnectionSet& connections);
void StartHttp1(TlsStream stream, std::string remote_addr, const Handler& root, const Context& base,
                ReplyBudget& budget, ConnectionSet& connections);

}  // namespace vantor::httpserver
