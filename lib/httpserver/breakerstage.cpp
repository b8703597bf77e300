#include "lib/breaker/breaker.h"
#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stages.h"
#include "lib/httpserver/statusrecorder.h"

namespace vantor::httpserver {

Stage BreakerStage(const std::string& method, const std::string& path, telemetry::RequestStats& stats) {
  breaker::Breaker& route_breaker = breaker::Breakers().Get(method + "://" + path);
  return [&route_breaker, &stats](Handler next) -> Handler {
    return [&route_breaker, &stats, next = std::move(next)](ReplyWriter& reply,
                                                            Request& request) -> asio::awaitable<void> {
      auto allowed = route_breaker.Allow();
      if (!allowed) {
        stats.AddDrop();
        LogDroppedRequest(request);
        reply.WriteHeader(503);
        co_return;
      }
      breaker::Promise promise = std::move(allowed).value();
      StatusRecorder recorder(reply, 0);
      try {
        co_await next(recorder, request);
      } catch (...) {
        promise.Reject();
        throw;
      }
      if (recorder.Status() >= 500) {
        promise.Reject();
      } else {
        promise.Accept();
      }
    };
  };
}

}  // namespace vantor::httpserver
