/*
 * Refuses a request whose content length is above the limit with status 413, before the next
 * handler runs.
 */
#include "lib/base/print.h"
#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stages.h"

namespace vantor::httpserver {

Stage BodyLimitStage(std::int64_t limit) {
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      // A length equal to the limit passes. The lambda is no coroutine: it returns the next
      // handler's awaitable directly, without a frame of its own.
      if (request.ContentLength() <= limit) return next(reply, request);
      LogRequestError(
          request, Sprintf("request entity too large, limit is %d, but got %d, rejected with code %d", limit,
                           request.ContentLength(), 413));
      reply.WriteHeader(413);
      return Done();
    };
  };
}

}  // namespace vantor::httpserver
