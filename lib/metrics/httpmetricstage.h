// The HTTP metric stage of a route's chain.
#pragma once

#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/httpserver/handler.h"
#include "lib/metrics/servicemetrics.h"

namespace vantor::metrics {

// The stage for the route registered under `path`, or an empty Stage (which the chain
// builder leaves out) when metrics are not enabled at this moment: the decision is made
// once, when the route is bound. Each request is timed from the stage's entry to the
// return of the inner chain, through a status recorder (0 until an inner stage sets a
// status); then its whole milliseconds (truncated) are observed in
// http_server_requests_duration_ms{path} and one is added to
// http_server_requests_code_total{path, code}. A failure of the inner chain passes
// through unrecorded. The time is read on `clock`, which must outlive the stage.
httpserver::Stage HttpMetricStage(ServiceMetrics& metrics, const std::string& path,
                                  const Clock& clock = RealClock());

}  // namespace vantor::metrics
