/*
 * Wraps a handler so that the shedder decides first: a refused request is counted, logged and
 * answered 503 without reaching the handler. An admitted one runs against a recorder, whose final
 * status resolves the promise. The stats and counters are captured by reference and must outlive
 * the handlers.
 */
#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stages.h"
#include "lib/httpserver/statusrecorder.h"

namespace vantor::httpserver {

Stage SheddingStage(std::shared_ptr<Shedder> shedder, telemetry::RequestStats& stats,
                    SheddingStat& counters) {
  return [shedder = std::move(shedder), &stats, &counters](Handler next) -> Handler {
    return [shedder, &stats, &counters, next = std::move(next)](ReplyWriter& reply,
                                                                Request& request) -> asio::awaitable<void> {
      counters.IncrementTotal();
      auto allowed = shedder->Allow();
      if (!allowed) {
        stats.AddDrop();
        counters.IncrementDrop();
        LogDroppedRequest(request);
        reply.WriteHeader(503);
        co_return;
      }
      // A promise left unresolved by an exception counts as failed.
      ShedderPromise promise = std::move(allowed).value();
      StatusRecorder recorder(reply, 0);
      co_await next(recorder, request);
      // A 503 from the handler itself counts as neither pass nor drop, so total can exceed their
      // sum.
      if (recorder.Status() == 503) {
        promise.Fail();
      } else {
        counters.IncrementPass();
        promise.Pass();
      }
    };
  };
}

}  // namespace vantor::httpserver
