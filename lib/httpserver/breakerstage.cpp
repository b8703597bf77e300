/*
 * Guards a route with a circuit breaker and, when configured, a connection limit. A request takes
 * its connection slot first, then asks the breaker for a promise; either refusal ends it before
 * the next handler. An admitted request settles its promise with the final status, or with a
 * rejection when the handler throws.
 */
#include "lib/breaker/breaker.h"
#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stageparts.h"
#include "lib/httpserver/stages.h"
#include "lib/httpserver/statusrecorder.h"

namespace vantor::httpserver {

// An empty result means the drop is counted and logged and the 503 written, so the caller has only
// to return. Otherwise the caller owns the promise and must settle it.
std::optional<breaker::Promise> AdmitByBreaker(breaker::Breaker& route_breaker,
                                               telemetry::RequestStats& stats, const Request& request,
                                               ReplyWriter& reply) {
  auto allowed = route_breaker.Allow();
  if (!allowed) {
    stats.AddDrop();
    LogDroppedRequest(request);
    reply.WriteHeader(503);
    return std::nullopt;
  }
  return std::move(allowed).value();
}

void ReportToBreaker(breaker::Promise& promise, int status) {
  // 499 still counts as a success and 500 as a failure, so client errors do not count against the
  // route.
  if (status >= 500) {
    promise.Reject();
  } else {
    promise.Accept();
  }
}

namespace {

// The breaker stage's work, with the connection limit's slots taken first when `slots`
// is given.
Handler BreakerHandler(breaker::Breaker& route_breaker, telemetry::RequestStats& stats,
                       std::optional<ConnectionSlots> slots, Handler next) {
  return [&route_breaker, &stats, slots = std::move(slots), next = std::move(next)](
             ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    if (slots && !slots->TryTake(request, reply)) co_return;
    // Built only after TryTake has succeeded, and in scope until the coroutine ends, so it also
    // spans a refusal by the breaker and an exception.
    ConnectionSlots::Hold hold(slots ? &*slots : nullptr);
    std::optional<breaker::Promise> promise = AdmitByBreaker(route_breaker, stats, request, reply);
    if (!promise) co_return;
    // Starts at 0, so a handler that sets no status is reported as accepted.
    StatusRecorder recorder(reply, 0);
    try {
      co_await next(recorder, request);
    } catch (...) {
      // The rethrow skips ReportToBreaker, so the promise is settled once on either path.
      promise->Reject();
      throw;
    }
    ReportToBreaker(*promise, recorder.Status());
  };
}

}  // namespace

Stage BreakerStage(breaker::Registry& breakers, const std::string& method, const std::string& path,
                   telemetry::RequestStats& stats) {
  breaker::Breaker& route_breaker = breakers.Get(method + "://" + path);
  return [&route_breaker, &stats](Handler next) -> Handler {
    return BreakerHandler(route_breaker, stats, std::nullopt, std::move(next));
  };
}

Stage ConnectionLimitAndBreakerStage(std::int64_t max_conns, breaker::Registry& breakers,
                                     const std::string& method, const std::string& path,
                                     telemetry::RequestStats& stats) {
  if (max_conns <= 0) return BreakerStage(breakers, method, path, stats);
  breaker::Breaker& route_breaker = breakers.Get(method + "://" + path);
  return [max_conns, &route_breaker, &stats](Handler next) -> Handler {
    // The slots are created each time the stage wraps a handler, not once for the stage.
    return BreakerHandler(route_breaker, stats, ConnectionSlots(max_conns), std::move(next));
  };
}

}  // namespace vantor::httpserver
