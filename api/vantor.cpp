// The gateway program: builds every piece in a fixed order and serves until it fails.
// Each numbered step relies on the ones before it. Step 1, the process-wide
// registrations, happens before main runs (static initialisation).

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "api/commandline.h"
#include "api/internal/config/config.h"
#include "api/internal/handler/routes.h"
#include "api/internal/svc/servicecontext.h"
#include "lib/base/diagline.h"
#include "lib/base/eventloops.h"
#include "lib/base/platform.h"
#include "lib/base/print.h"
#include "lib/base/procstat.h"
#include "lib/httpserver/servicesetup.h"
#include "lib/logging/logging.h"
#include "lib/logging/stacktrace.h"
#include "lib/metrics/agent.h"
#include "lib/metrics/httpmetricstage.h"
#include "lib/metrics/rpcmetrics.h"
#include "lib/metrics/servicemetrics.h"
#include "lib/rpcclient/client.h"
#include "lib/telemetry/reportsender.h"
#include "lib/telemetry/usagesampler.h"
#include "public/service/vantorrpc.h"

namespace {

// 1. Process initialisation: the host name (a level of the volume-mode log directory)
// is determined once, at process start.
[[maybe_unused]] const std::string& host_name = vantor::platform::HostName();

// 1. Process initialisation. The RPC client speaks gRPC itself, so the gRPC library is
// not part of the gateway and has no output to route. (The RPC target schemes and the
// balancer are built into the RPC client; discovery modules register theirs here.)

// 1. Process initialisation: the usage sampler runs from process start; its CPU figure
// is what load shedding reads.
[[maybe_unused]] const bool usage_sampler = (vantor::telemetry::UsageSampler::StartProcessSampler(), true);

// The end of a failed server: "panic: " and the error text on standard error, then a
// trace of the running thread, then exit status 2.
[[noreturn]] void Panic(const std::string& text) {
  std::string out = "panic: " + text + "\n\nmain thread [running]:\n";
  vantor::logging::AppendStackTrace(out, 0);
  vantor::WriteAll(STDERR_FILENO, out);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor;
#ifdef VANTOR_BARE_ROUTES
  // The benchmark's variant of the gateway: routes without their stage chains.
  httpserver::SetBareRoutes(true);
#endif

  // 1. Process initialisation: the metrics. The default registry holds the families of
  // the routes and the backend calls from the start, whether or not the scrape endpoint
  // ever runs; the backend calls report to it through the client's metric stage, and the
  // routes bound while metrics are on get the HTTP metric stage. They live as long as
  // the process.
  auto* service_metrics = new metrics::ServiceMetrics();
  auto* rpc_metrics = new metrics::RpcClientMetrics(*service_metrics);
  rpcclient::SetClientMetrics(rpc_metrics);
  auto* metrics_agent = new metrics::MetricsAgent(*service_metrics);
  httpserver::StageHooks stage_hooks;
  stage_hooks.metric = [service_metrics](const std::string& path) {
    return metrics::HttpMetricStage(*service_metrics, path);
  };
  httpserver::SetStageHooks(std::move(stage_hooks));

  // 2. The command line; a help request or a bad option ends the process here.
  const api::CommandLine command_line = api::ParseCommandLineOrExit(argc, argv);

  // 3. The configuration, read once; every later step works from copies of it.
  config::Config conf;
  if (Error err = config::LoadConfig(command_line.config_path, conf)) {
    FatalLine(Sprintf("error: config file %s, %s", command_line.config_path, err.message()));
  }

  // 4. The first logging set-up, from Logx as written (its service name is not
  // defaulted). It decides mode, level and destinations for the life of the process; a
  // failure takes logging's fatal path and ends the process with status 1.
  logging::MustSetUp(conf.Logx);

  // 5. The ServiceContext, with its own copy of the whole configuration.
  svc::ServiceContext svc_ctx = svc::NewServiceContext(conf);

  // The event loops, one per CPU the process may run on. The server serves on them and
  // the RPC client keeps its backend connections on them, so that a request and its
  // backend call stay on one thread. They run for the life of the process.
  auto* loops = new EventLoops(static_cast<std::size_t>(AffinityCpuCount()));
  loops->Start();

  // 6. The HTTP server. Its creation runs the service set-up: logging from Log (its
  // service name defaulted to Name), the shedding switch from Mode, then the metrics
  // agent, tracing and the report sender through the hooks installed with
  // httpserver::SetServiceHooks. A failure of the set-up is a fatal line.
  httpserver::ServiceHooks hooks;
  hooks.start_metrics_agent = [metrics_agent](const telemetry::PrometheusSettings& settings) {
    metrics_agent->Start(settings);
  };
  hooks.install_report_sender = [](const std::string& url) { telemetry::SetReportSender(url); };
  httpserver::SetServiceHooks(std::move(hooks));
  auto created = httpserver::NewServer(conf);
  if (!created.ok()) FatalLine(created.error().message());
  std::unique_ptr<httpserver::Server> server = std::move(created).value();
  server->ServeOn(loops);

  // 7. The shutdown step, from here on run when serving fails: the logs are closed
  // (written out in file mode); its result is not looked at.
  auto shutdown = [] { (void)logging::Close(); };

  // 8. The RPC client from VantorRpcConf. Unless NonBlock is set, this waits up to 3
  // seconds for a ready connection to the Vantor service. A failure is a fatal line with
  // the error text (the shutdown step does not run).
  rpcclient::RpcClient::Options client_options;
  client_options.pool.loops = loops;
  std::unique_ptr<rpcclient::RpcClient> rpc_client =
      rpcclient::RpcClient::MustBuild(conf.VantorRpcConf, std::move(client_options));

  // 9. The process-wide handle VantorRpc: a defaultVantor over that client, stored once
  // before the route is registered and the server listens.
  service::SetVantorRpc(std::make_unique<rpc::defaultVantor>(std::move(rpc_client)));

  // 10. The route.
  handler::RegisterHandlers(*server, svc_ctx);

  // 11. The banner, with Host and Port as configured, written before the listener opens.
  WriteAll(STDOUT_FILENO, Sprintf("Starting server at %s:%d...\n", conf.Host, conf.Port));

  // 12. Serving: binds every route's chain into the router, listens on "Host:Port" and
  // serves. It returns only with a failure: an error entry, the shutdown step, a panic.
  Error failure = server->Start();
  // Nothing is served while the process ends.
  loops->Stop();
  logging::Errorf("%s", failure.message());
  shutdown();
  Panic(failure.message());
}
