/*
 * Answers 404 as plain text; the headers are set before the status, since later changes would not
 * reach the client.
 */
#include "lib/httpserver/notfound.h"

namespace vantor::httpserver {

asio::awaitable<void> NotFoundReply(ReplyWriter& reply, Request&) {
  reply.Header().Set("Content-Type", "text/plain; charset=utf-8");
  reply.Header().Set("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(404);
  co_await reply.Write("404 page not found\n");
}

}  // namespace vantor::httpserver
