#include "lib/httpserver/gzipreader.h"
#include "lib/httpserver/stages.h"

namespace vantor::httpserver {
namespace {

// The inner chain with the request body read through a gzip reader.
asio::awaitable<void> ServeGzipped(const Handler& next, ReplyWriter& reply, Request& request) {
  auto original = request.SharedBody();
  auto gzip = std::make_shared<GzipBodyReader>(original);
  if (Error err = co_await gzip->ReadHeader()) {
    reply.WriteHeader(400);
    co_return;
  }
  // The body is the server's again once the inner chain is done.
  struct Restore {
    Request& request;
    std::shared_ptr<BodyReader> original;
    ~Restore() { request.SetBody(std::move(original)); }
  } restore{request, original};
  request.SetBody(std::move(gzip));
  co_await next(reply, request);
}

}  // namespace

Stage DecompressionStage() {
  return [](Handler next) -> Handler {
    // `next` lives in the route's chain, which outlives every request.
    return [next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      if (request.Header().Get("Content-Encoding").find("gzip") == std::string_view::npos)
        return next(reply, request);
      return ServeGzipped(next, reply, request);
    };
  };
}

}  // namespace vantor::httpserver
