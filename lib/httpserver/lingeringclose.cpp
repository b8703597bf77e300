#include "lib/httpserver/lingeringclose.h"

#include <memory>

#include "lib/base/awaitable.h"
#include "lib/base/platform.h"

namespace vantor::httpserver {

namespace asio = boost::asio;

boost::asio::awaitable<void> LingeringClose(asio::ip::tcp::socket& socket, asio::mutable_buffer scratch,
                                            const Clock& clock) {
  boost::system::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec && scratch.size() > 0) {
    // The timer's handler may run after this task has moved on (when it fired just as a
    // read completed); `done` tells it the socket is no longer its to touch.
    auto done = std::make_shared<bool>(false);
    std::unique_ptr<ClockTimer> deadline = clock.NewTimer(socket.get_executor());
    deadline->WaitUntil(clock.Now() + kLingerTime, [&socket, done] {
      boost::system::error_code ignored;
      if (!*done) socket.cancel(ignored);
    });
    std::size_t discarded = 0;
    for (;;) {
      auto [read_ec, n] = co_await socket.async_read_some(scratch, kNoThrow);
      if (read_ec || n == 0) break;
      discarded += n;
      if (discarded > kLingerBytes) {
        auto unacknowledged = platform::UnacknowledgedBytes(socket.native_handle());
        if (unacknowledged && *unacknowledged == 0) break;
      }
    }
    *done = true;
    deadline->Cancel();
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace vantor::httpserver
