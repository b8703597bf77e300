// The scrape endpoint's handler.
#pragma once

#include "lib/httpserver/handler.h"
#include "lib/metrics/eventlog.h"
#include "lib/metrics/registry.h"

namespace vantor::metrics {

// Answers with every family of `registry` in the format the request's "Accept" header
// asks for (see Negotiate), gzip-compressed when "Accept-Encoding" allows it. Counts its
// own requests by status in promhttp_metric_handler_requests_total{code} (codes 200,
// 500 and 503 shown from the start) and those in progress in
// promhttp_metric_handler_requests_in_flight, both registered in `registry` now: make
// at most one handler per registry. When `events` is given, a scrape in another format
// than the one before is noted there ("scrapes in the protocol-buffer format (delimited)
// from 127.0.0.1:40000"). `registry` and `events` must outlive the handler.
httpserver::Handler ScrapeHandler(Registry& registry, EventLog* events = nullptr);

}  // namespace vantor::metrics
