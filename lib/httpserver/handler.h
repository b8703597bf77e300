// Handlers, stages and routes.
//
// A handler answers one request through its reply writer. A stage is a function from the
// next handler to a handler that wraps it; a chain of stages is assembled once per route
// when the server starts and never changes afterwards, so a handler (and whatever its
// closure holds) lives as long as the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/httpserver/replywriter.h"
#include "lib/httpserver/request.h"

namespace vantor::httpserver {

// Answers one request. The writer and the request stay valid until the returned
// coroutine completes. A handler reports failure by throwing; the recovery stage (or,
// as a last resort, the server) turns that into a 500 reply.
using Handler = std::function<asio::awaitable<void>(ReplyWriter& reply, Request& request)>;

// Wraps the next handler. Called once per route at start.
using Stage = std::function<Handler(Handler next)>;

// A handler's result that is already complete: what a stage that answers by itself
// returns without being a coroutine. A stage whose usual path only passes the request on
// returns the next handler's coroutine directly and so costs no frame of its own.
asio::awaitable<void> Done();

// Applies `stages` to `handler` with the first stage outermost (it runs first on the way
// in and last on the way out).
Handler Chain(const std::vector<Stage>& stages, Handler handler);

// One route: method ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"),
// path ("/a/:id/b"), and the route's own handler.
struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

// Options applied to every route of one group. Every option is off unless set.
struct RouteOptions {
  // Overrides the server's Timeout when above zero.
  std::chrono::milliseconds timeout{0};
  // The shedding stage uses the priority shedder.
  bool priority = false;
  // Overrides the server's MaxBytes when above zero.
  std::int64_t max_bytes = 0;
};

// A group of routes added in one call, with its options.
struct RouteGroup {
  std::vector<Route> routes;
  RouteOptions options;
};

}  // namespace vantor::httpserver
