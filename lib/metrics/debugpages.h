// The diagnostic pages served beside the scrape endpoint.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/httpserver/router.h"
#include "lib/metrics/servicemetrics.h"

namespace vantor::metrics {

// Registers, for every method, in `routes`:
//   /debug/vars      a JSON object: "cmdline" (the arguments) and "memstats" (the
//                    allocator's and the operating system's memory figures, in bytes);
//   /debug/requests  a text page: requests and backend calls by route and method, with
//                    their status codes and durations, and the recent failed calls;
//   /debug/events    a text page: the recent notable events, newest first.
// The last two answer only clients on a loopback address; others get 401 "not allowed".
// `metrics` must outlive `routes`.
Error RegisterDebugPages(httpserver::Router& routes, ServiceMetrics& metrics);

// True when `remote_addr` ("host:port", "[v6]:port") is on a loopback address
// (127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6).
bool IsLoopbackPeer(std::string_view remote_addr);

}  // namespace vantor::metrics
