// Settings of the service and of the HTTP server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/logging/settings.h"
#include "lib/telemetry/settings.h"

namespace vantor::httpserver {

struct PrivateKeySettings {
  std::string Fingerprint;
  std::string KeyFile;
};

struct SignatureSettings {
  bool Strict = false;
  std::chrono::nanoseconds Expiry{0};
  std::vector<PrivateKeySettings> PrivateKeys;
};

// Settings of the service as a whole; embedded in ServerSettings, so its keys stand at
// the top level of the configuration file.
struct ServiceSettings {
  std::string Name;
  logging::LogSettings Log;
  std::string Mode;        // "dev", "test", "rt", "pre" or "pro"
  std::string MetricsUrl;  // where statistics reports are posted; empty: nowhere
  telemetry::PrometheusSettings Prometheus;
  telemetry::TelemetrySettings Telemetry;
};

// Settings of the HTTP server; embeds ServiceSettings.
struct ServerSettings : ServiceSettings {
  std::string Host;
  std::int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  bool Verbose = false;
  std::int64_t MaxConns = 0;
  std::int64_t MaxBytes = 0;
  std::int64_t Timeout = 0;       // milliseconds
  std::int64_t CpuThreshold = 0;  // thousandths of the CPU capacity
  // Milliseconds a termination signal leaves the connections to answer the requests they
  // have taken; 0: the signal ends the process at once.
  std::int64_t DrainTimeout = 0;
  SignatureSettings Signature;
};

}  // namespace vantor::httpserver
