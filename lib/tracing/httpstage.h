// The HTTP tracing stage: the outermost stage of every chain.
#pragma once

#include <string>

#include "lib/httpserver/handler.h"
#include "lib/tracing/tracer.h"

namespace vantor::tracing {

// While tracing is on: reads the caller's trace context and baggage from the request
// headers, starts the request's server span (a child of the caller's span, or the root
// of a new trace) named `path`, or the request's URL path when `path` is empty, writes
// the span's "traceparent" (with "tracestate" and "baggage" when there are any) into
// the reply headers before anything else runs, runs the rest of the chain with the span
// and the baggage in the request's context, and ends the span when it returns. A
// recorded span carries, in this order: "http.method", "http.target",
// "http.server_name" (`service`, when not empty), "http.route" (the span's name),
// "http.client_ip" (the first X-Forwarded-For header up to its first ","),
// "http.user_agent", "http.request_content_length" (when above 0), "http.scheme",
// "http.host" and "http.flavor". While tracing is off the request passes untouched.
// `tracing` must outlive the chain.
httpserver::Stage HttpTracingStage(const Tracing& tracing, std::string service, std::string path);

}  // namespace vantor::tracing
