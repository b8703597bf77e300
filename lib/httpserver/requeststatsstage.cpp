#include "lib/httpserver/stages.h"

namespace vantor::httpserver {
namespace {

// Adds the time since its creation to the statistics, on every way out.
struct Measure {
  telemetry::RequestStats& stats;
  SteadyClock::time_point start = SteadyClock::now();
  ~Measure() { stats.AddRequest(SteadyClock::now() - start); }
};

}  // namespace

Stage RequestStatsStage(telemetry::RequestStats& stats) {
  return [&stats](Handler next) -> Handler {
    return [&stats, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      Measure measure{stats};
      co_await next(reply, request);
    };
  };
}

}  // namespace vantor::httpserver
