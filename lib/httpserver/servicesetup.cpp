/*
 * Applies a service's settings to process-wide state in a fixed order, then builds the server on
 * top. The set-up runs on its own copy of the hooks, so replacing them meanwhile does not affect
 * it. A logging failure ends it before the shedding switch or a hook is touched.
 */
#include "lib/httpserver/servicesetup.h"

#include <mutex>

#include "lib/httpserver/shedding.h"
#include "lib/logging/logging.h"

namespace vantor::httpserver {
namespace {

std::mutex g_hooks_mutex;

ServiceHooks& Hooks() {
  static ServiceHooks hooks;
  return hooks;
}

}  // namespace

void SetServiceHooks(ServiceHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  Hooks() = std::move(hooks);
}

Error SetUpService(const ServiceSettings& settings) {
  ServiceHooks hooks;
  {
    // The lock covers only the copy, so a hook can call SetServiceHooks without deadlocking.
    std::lock_guard lock(g_hooks_mutex);
    hooks = Hooks();
  }

  if (Error e = logging::SetUpService(settings.Log, settings.Name)) return e;

  const std::string& mode = settings.Mode;
  // A mode outside these four, including an empty one, leaves shedding on.
  SetSheddingEnabled(!(mode == "dev" || mode == "test" || mode == "rt" || mode == "pre"));

  if (!settings.Prometheus.Host.empty() && hooks.start_metrics_agent)
    hooks.start_metrics_agent(settings.Prometheus);

  telemetry::TelemetrySettings telemetry = settings.Telemetry;
  if (telemetry.Name.empty()) telemetry.Name = settings.Name;
  if (hooks.set_up_tracing) hooks.set_up_tracing(telemetry);

  if (!settings.MetricsUrl.empty() && hooks.install_report_sender)
    hooks.install_report_sender(settings.MetricsUrl);
  return Error();
}

Result<std::unique_ptr<Server>> NewServer(const ServerSettings& settings) {
  if (Error e = SetUpService(settings)) return e;
  return std::make_unique<Server>(settings);
}

}  // namespace vantor::httpserver
