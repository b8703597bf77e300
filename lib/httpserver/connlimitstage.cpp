/*
 * Answers 503 instead of running the inner chain while max_conns requests already hold a slot.
 */
#include "lib/base/print.h"
#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stageparts.h"
#include "lib/httpserver/stages.h"

namespace vantor::httpserver {

bool ConnectionSlots::TryTake(const Request& request, ReplyWriter& reply) const {
  // fetch_add returns the count before this request: with max_conns_ 2, a third concurrent request
  // sees 2, is refused and takes its increment back.
  if (taken_->fetch_add(1, std::memory_order_acq_rel) < max_conns_) return true;
  taken_->fetch_sub(1, std::memory_order_acq_rel);
  LogRequestError(request, Sprintf("concurrent connections over %d, rejected with code %d", max_conns_, 503));
  reply.WriteHeader(503);
  return false;
}

Stage ConnectionLimitStage(std::int64_t max_conns) {
  return [max_conns](Handler next) -> Handler {
    // The slots are made once per wrapped handler, not per request, so its requests share one
    // count.
    return [slots = ConnectionSlots(max_conns), next = std::move(next)](
               ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      if (!slots.TryTake(request, reply)) co_return;
      ConnectionSlots::Hold hold(&slots);
      co_await next(reply, request);
    };
  };
}

}  // namespace vantor::httpserver
