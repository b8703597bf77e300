// The time-out stage: runs the rest of the chain under a deadline on a task of its own.
#pragma once

#include <chrono>

#include "lib/httpserver/handler.h"

namespace vantor::httpserver {

// The body of the time-out reply.
inline constexpr std::string_view kTimeoutBody = "Request Timeout";

// A stage that runs the inner chain as a separate coroutine with a copy of the request
// whose context carries a deadline `timeout` from now (on the request context's clock),
// writing into a BufferingWriter.
// It waits for the first of:
// - completion before the deadline: the buffered headers (each replacing a same-named
//   header), status (200 when none) and body are copied to the real reply in one piece;
// - a failure of the inner chain: raised again on the request's own coroutine;
// - the deadline, or the client going away (the request's context cancelled): status 503
//   (deadline) or 499 (client gone) and the body "Request Timeout"; whatever the handler
//   buffered is dropped, and its later writes are refused.
// The inner coroutine keeps running until its handler returns; its context is cancelled
// when the stage returns, so backend calls it waits on end early, and its body reads are
// refused from then on. A request with "Upgrade: websocket" passes through unchanged.
Stage TimeoutStage(std::chrono::nanoseconds timeout);

}  // namespace vantor::httpserver
