#include "api/drain.h"

#include <algorithm>
#include <csignal>

namespace vantor::api {

TerminationWatch::TerminationWatch(boost::asio::io_context& loop, std::function<void(int signal)> on_signal)
    : signals_(loop, SIGTERM, SIGINT), on_signal_(std::move(on_signal)) {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    // Removing the last registration restores the default disposition.
    boost::system::error_code ignored;
    signals_.clear(ignored);
    on_signal_(signal);
  });
}

std::chrono::milliseconds DrainTime(std::int64_t drain_timeout_ms) {
  // A year is far beyond any orchestrator's grace period and far from overflow.
  constexpr std::int64_t kLongest = 365LL * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(drain_timeout_ms, 0, kLongest));
}

}  // namespace vantor::api
