// How one backend connection is made, kept alive and made again. Each channel takes its
// own copy, so a connection that carries long-lived streams can watch its peer more
// closely than the backend calls' connections do.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace vantor::rpcclient {

// How a connection notices a peer that is gone without closing (a host that vanished,
// a process that froze).
struct KeepaliveSettings {
  // HTTP/2 PING: while calls are in flight, a ping goes out once nothing has arrived for
  // `time` (checked every `time`); when neither its acknowledgement nor anything else
  // arrives within `timeout`, the connection fails and its calls end with Unavailable.
  // While the server sends nothing but acknowledgements, at most two pings go out:
  // gRPC servers close a connection that gets more than a few pings while they send
  // nothing (GOAWAY "too_many_pings"), and when one does, the channel doubles `time`.
  // A zero `time` sends none.
  std::chrono::milliseconds time{1000};
  std::chrono::milliseconds timeout{2000};
  // Pings on a connection without calls too. gRPC servers allow one ping every two
  // hours on a connection without calls and close it after a few more, so this is for
  // servers that allow it; an idle connection relies on TCP keepalive instead.
  bool without_calls = false;
  // TCP keepalive probes after `tcp_idle` without traffic, every `tcp_interval`, giving
  // up after `tcp_count` unanswered ones; and the connection fails once sent data waits
  // `tcp_user_timeout` for the peer's acknowledgement. Zero leaves the system's setting.
  std::chrono::seconds tcp_idle{30};
  std::chrono::seconds tcp_interval{10};
  int tcp_count = 3;
  std::chrono::milliseconds tcp_user_timeout{20000};
};

struct ChannelSettings {
  // One connection attempt: resolving the name, connecting and the HTTP/2 handshake (up
  // to the server's SETTINGS). A name's addresses are tried in turn, each with an equal
  // share of what is left of the attempt, but at least `min_address_time` (or all that is
  // left).
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds min_address_time{2000};
  // Back-off after a failed attempt: `initial_backoff`, then `backoff_multiplier` times
  // longer each time up to `max_backoff`, each pause spread by `backoff_jitter` either
  // way at random. A connection that was ready and went away is made again at once.
  std::chrono::milliseconds initial_backoff{1000};
  double backoff_multiplier = 1.6;
  double backoff_jitter = 0.2;
  std::chrono::milliseconds max_backoff{120000};
  KeepaliveSettings keepalive;
  // Looks a host name up at each attempt. Unset: the system's resolver, which does not
  // block the connection's loop. Set: it answers at once from what it holds (a table the
  // caller already has, or a test's), so it must not block.
  using NameLookup = std::function<std::vector<boost::asio::ip::tcp::endpoint>(std::string_view host,
                                                                               std::string_view port)>;
  NameLookup lookup;
};

}  // namespace vantor::rpcclient
