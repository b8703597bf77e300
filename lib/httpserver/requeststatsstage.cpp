/*
 * Wraps a handler so that a measure object lives in the coroutine frame until the inner handler
 * finishes or throws. `stats` is held by reference and must outlive the handlers.
 */
#include "lib/httpserver/stageparts.h"
#include "lib/httpserver/stages.h"

namespace vantor::httpserver {

Stage RequestStatsStage(telemetry::RequestStats& stats) {
  return [&stats](Handler next) -> Handler {
    return [&stats, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      RequestMeasure measure{stats};
      co_await next(reply, request);
    };
  };
}

}  // namespace vantor::httpserver
