// Closing a connection on the server's side without cutting off the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "lib/base/clock.h"

namespace vantor::httpserver {

// How long a closing connection goes on reading what its client still sends.
inline constexpr std::chrono::milliseconds kLingerTime{500};
// Past this many discarded bytes, a closing connection ends as soon as the client has
// acknowledged everything sent to it.
inline constexpr std::size_t kLingerBytes = 256 * 1024;

// Closes `socket` so that the client can read the whole reply. Closing a socket with
// unread input makes the system reset the connection at once, and a reset destroys the
// reply bytes still on their way; so the write side is shut down first (the client sees
// the end after the last reply byte), then what the client still sends is read into
// `scratch` and discarded until the client closes its side, kLingerTime has passed, or
// more than kLingerBytes were discarded and the client has acknowledged every byte sent
// to it. Then the socket is closed. The time is measured on `clock`.
boost::asio::awaitable<void> LingeringClose(boost::asio::ip::tcp::socket& socket,
                                            boost::asio::mutable_buffer scratch, const Clock& clock);

}  // namespace vantor::httpserver
