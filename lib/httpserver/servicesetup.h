// The service set-up that runs when the HTTP server is created, and server creation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/settings.h"

namespace vantor::httpserver {

// The parts of the service set-up that other modules provide. The composition root sets
// them once before the server is created; an empty hook is skipped.
struct ServiceHooks {
  // Starts the Prometheus exposition; called only when Prometheus.Host is not empty.
  std::function<void(const telemetry::PrometheusSettings&)> start_metrics_agent;
  // Sets up tracing (after Telemetry.Name defaulted to Name). Logs its own failures.
  std::function<void(const telemetry::TelemetrySettings&)> set_up_tracing;
  // Installs the sender of statistics reports; called only when MetricsUrl is not empty.
  std::function<void(const std::string& url)> install_report_sender;
};

// Replaces the process-wide hooks. Call before SetUpService.
void SetServiceHooks(ServiceHooks hooks);

// In order: logging from `Log` with its ServiceName defaulted to Name (its error is
// returned), the shedding switch from `Mode`, the metrics agent (when Prometheus.Host is
// set), tracing (Telemetry.Name defaulted to Name), the report sender (when MetricsUrl is
// set).
Error SetUpService(const ServiceSettings& settings);

// Runs the service set-up, then builds the server core with the router and the not-found
// chain. Returns the set-up's error.
Result<std::unique_ptr<Server>> NewServer(const ServerSettings& settings);

}  // namespace vantor::httpserver
