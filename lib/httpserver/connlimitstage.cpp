#include <atomic>

#include "lib/base/print.h"
#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stages.h"

namespace vantor::httpserver {
namespace {

// Gives a taken slot back on every way out of the inner chain.
struct SlotHold {
  std::atomic<std::int64_t>& taken;
  ~SlotHold() { taken.fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace

Stage ConnectionLimitStage(std::int64_t max_conns) {
  return [max_conns](Handler next) -> Handler {
    auto taken = std::make_shared<std::atomic<std::int64_t>>(0);
    return [max_conns, taken, next = std::move(next)](ReplyWriter& reply,
                                                      Request& request) -> asio::awaitable<void> {
      if (taken->fetch_add(1, std::memory_order_acq_rel) >= max_conns) {
        taken->fetch_sub(1, std::memory_order_acq_rel);
        LogRequestError(request,
                        Sprintf("concurrent connections over %d, rejected with code %d", max_conns, 503));
        reply.WriteHeader(503);
        co_return;
      }
      SlotHold hold{*taken};
      co_await next(reply, request);
    };
  };
}

}  // namespace vantor::httpserver
