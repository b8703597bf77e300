/*
 * Wraps a route's handler to record how long each request took and which status it got. The pair
 * of metric series is prepared once, when the stage is made, and is shared by the stage and its
 * handlers, so a request needs no lookup of its path's series.
 */
#include "lib/metrics/httpmetricstage.h"

#include <memory>

#include "lib/httpserver/statusrecorder.h"

namespace vantor::metrics {
namespace {

// Statuses below this keep their counters in place: every status a reply can carry.
constexpr int kCachedStatuses = 1000;

}  // namespace

httpserver::Stage HttpMetricStage(ServiceMetrics& metrics, const std::string& path, const Clock& clock) {
  if (!metrics.Enabled()) return {};
  auto series =
      std::make_shared<DurationAndCodes>(metrics.HttpDurations(), metrics.HttpCodes(), path, kCachedStatuses);
  return [series, clock = &clock](httpserver::Handler next) -> httpserver::Handler {
    return [series, clock, next = std::move(next)](
               httpserver::ReplyWriter& reply, httpserver::Request& request) -> boost::asio::awaitable<void> {
      const SteadyClock::time_point start = clock->Now();
      httpserver::StatusRecorder recorder(reply, 0);
      co_await next(recorder, request);
      series->Record(clock->Now() - start, recorder.Status());
    };
  };
}

}  // namespace vantor::metrics
