/*
 * Applies the service settings to the shared services one step at a time, with logging first, so
 * that a bad log configuration returns before the other services are touched.
 */
#include "api/servicesetup.h"

#include "lib/logging/logging.h"

namespace vantor::api {

Error SetUpService(const httpserver::ServiceSettings& settings, Services& services) {
  // A copy, because `settings` is const and the name may have to be filled in.
  logging::LogSettings log = settings.Log;
  if (log.ServiceName.empty()) log.ServiceName = settings.Name;
  if (Error e = services.log.SetUp(log)) return e;

  const std::string& mode = settings.Mode;
  // Any other value, such as the default "pro", leaves shedding on.
  services.shedding_enabled = !(mode == "dev" || mode == "test" || mode == "rt" || mode == "pre");

  if (!settings.Prometheus.Host.empty()) services.metrics_agent->Start(settings.Prometheus);

  if (services.tracing) {
    telemetry::TelemetrySettings telemetry = settings.Telemetry;
    if (telemetry.Name.empty()) telemetry.Name = settings.Name;
    services.tracing->Start(telemetry);
  }

  if (!settings.MetricsUrl.empty())
    services.report_sender = std::make_unique<telemetry::ReportSender>(settings.MetricsUrl);
  return Error();
}

}  // namespace vantor::api
