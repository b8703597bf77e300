// Settings of the Prometheus scrape endpoint and of tracing.
#pragma once

#include <cstdint>
#include <string>

namespace vantor::telemetry {

struct PrometheusSettings {
  std::string Host;       // host of the scrape listener; empty: no listener
  std::int64_t Port = 0;  // port of the scrape listener
  std::string Path;       // path of the scrape endpoint
};

struct TelemetrySettings {
  std::string Name;      // service name on spans; empty takes the service name
  std::string Endpoint;  // collector address; empty: spans are not exported
  double Sampler = 0;    // fraction of new traces that are sampled
  std::string Batcher;   // "jaeger" or "zipkin"
};

}  // namespace vantor::telemetry
