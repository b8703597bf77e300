// The service set-up: what start-up does from the service settings before the HTTP
// server is built.
#pragma once

#include "api/services.h"
#include "lib/base/error.h"
#include "lib/httpserver/settings.h"

namespace vantor::api {

// In order: logging from `Log` with its ServiceName defaulted to Name (its error is
// returned and ends the set-up); the shedding switch from Mode (off for "dev", "test",
// "rt" and "pre"); the metrics agent when Prometheus.Host is set; tracing from Telemetry,
// its Name defaulted to Name (when `services` has tracing; its failures are logged and
// never fail the set-up); the report sender for MetricsUrl when it is set. Works on `services`, whose metrics
// agent must exist.
Error SetUpService(const httpserver::ServiceSettings& settings, Services& services);

}  // namespace vantor::api
