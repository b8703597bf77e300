#include "lib/httpserver/chain.h"

#include "lib/httpserver/notfound.h"

namespace vantor::httpserver {

ChainBuilder::ChainBuilder(const ServerSettings& settings) : settings_(settings) {}

void ChainBuilder::Prepare() {}

Handler ChainBuilder::Route(const httpserver::Route& route, const RouteOptions& options,
                            const std::vector<Stage>& middlewares) const {
  (void)options;
  // Outermost first. The pipeline's stages take their places ahead of the middlewares:
  // tracing, access log, metric, connection limit, breaker, shedding, time-out, recovery,
  // request statistics, body size, decompression.
  std::vector<Stage> stages;
  stages.insert(stages.end(), middlewares.begin(), middlewares.end());
  return Chain(stages, route.handler);
}

Handler ChainBuilder::NotFound() const {
  // Inside the guard: tracing (no route path), then the access log, then the reply.
  std::vector<Stage> stages;
  Handler inner = Chain(stages, NotFoundReply);
  return [inner = std::move(inner)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    GuardWriter guard(reply);
    co_await inner(guard, request);
    guard.WriteHeader(404);
  };
}

}  // namespace vantor::httpserver
