// The graceful drain on a termination signal: the first SIGTERM or SIGINT stops the server
// gently, a second one ends the process at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vantor::api {

// Watches SIGTERM and SIGINT on `loop` (through the loop's own self-pipe, so nothing runs
// in signal context). The first one calls `on_signal` on the loop, and gives both signals
// back their default disposition: a second one ends the process at once, whatever the
// loops are doing. Made on the main thread before serving; lives as long as the process.
class TerminationWatch final {
 public:
  TerminationWatch(boost::asio::io_context& loop, std::function<void(int signal)> on_signal);
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  boost::asio::signal_set signals_;
  std::function<void(int)> on_signal_;
};

// The drain time of a DrainTimeout setting in milliseconds, bounded so that a deadline
// computed from it cannot overflow.
std::chrono::milliseconds DrainTime(std::int64_t drain_timeout_ms);

}  // namespace vantor::api
