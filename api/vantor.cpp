// The gateway program: builds every piece in a fixed order and serves until it fails.
// Each numbered step relies on the ones before it. Every part gets what it works with
// from here (the process's services, see services.h); nothing starts before main.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/commandline.h"
#include "api/drain.h"
#include "api/internal/config/config.h"
#include "api/internal/handler/routes.h"
#include "api/internal/svc/servicecontext.h"
#include "api/services.h"
#include "api/servicesetup.h"
#include "lib/base/diagline.h"
#include "lib/base/platform.h"
#include "lib/base/print.h"
#include "lib/base/procstat.h"
#include "lib/discovery/kubernetes.h"
#include "lib/httpserver/server.h"
#include "lib/logging/logging.h"
#include "lib/logging/stacktrace.h"
#include "lib/metrics/httpmetricstage.h"
#include "lib/rpcclient/client.h"
#include "lib/rpcclient/protobuflog.h"
#include "lib/tracing/httpstage.h"

namespace {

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
  // The clock and the log facility are the process's from the start.
  api::Services services;

  // 1. Process initialisation. The host name (a level of the volume-mode log directory)
  // is determined once, now. The usage sampler runs from here on; its CPU figure is what
  // load shedding reads. The RPC client's resolvers are the table in `services` ("direct"
  // is built in; discovery adds its schemes below); its balancer is built in.
  (void)platform::HostName();
  telemetry::UsageSamplerOptions usage;
  usage.clock = &services.clock;
  services.usage = std::make_unique<telemetry::UsageSampler>(std::move(usage));

  // 1. Process initialisation: the metrics. The default registry holds the families of
  // the routes and the backend calls from the start, whether or not the scrape endpoint
  // ever runs; the backend calls report to it through the client's metric stage, and the
  // routes bound while metrics are on get the HTTP metric stage.
  services.metrics = std::make_unique<metrics::ServiceMetrics>();
  services.rpc_metrics = std::make_unique<metrics::RpcClientMetrics>(*services.metrics, services.clock);
  services.metrics_agent = std::make_unique<metrics::MetricsAgent>(*services.metrics);

  // 1. Process initialisation: the tracing, off until the service set-up starts it from
  // Telemetry. Every chain's outermost stage and the backend calls' tracing stage read
  // it. The benchmark's variant without tracing (VANTOR_NO_TRACING) makes none, so its
  // chains and backend calls have no tracing stage at all.
#ifndef VANTOR_NO_TRACING
  tracing::TracingOptions tracing_options;
  tracing_options.clock = &services.clock;
  tracing_options.log = &services.log;
  services.tracing = std::make_unique<tracing::Tracing>(std::move(tracing_options));
  services.client_tracer = std::make_unique<tracing::RpcClientTracer>(*services.tracing);
#endif

  // 1. Process initialisation: discovery. "discov" and "etcd" targets resolve through
  // etcd, whose account and TLS settings an Etcd section registers while the client is
  // built; "k8s" targets through the API server of the cluster the pod runs in. Nothing
  // of it runs, and none of its code is paged in, until a target or an Etcd section
  // needs it: the etcd discovery is made then, and the Kubernetes resolver per target.
  auto etcd = [&services]() -> discovery::EtcdDiscovery& {
    std::call_once(services.etcd_discovery_made, [&services] {
      services.etcd_discovery = std::make_unique<discovery::EtcdDiscovery>(services.clock, &services.log);
    });
    return *services.etcd_discovery;
  };
  auto etcd_resolvers = [etcd](const rpcclient::ParsedTarget& target, rpcclient::AddressSink& sink) {
    return etcd().Resolvers()(target, sink);
  };
  services.resolvers.Add(std::string(rpcclient::kDiscovScheme), etcd_resolvers);
  services.resolvers.Add(std::string(rpcclient::kEtcdScheme), etcd_resolvers);
  services.resolvers.SetEtcdSettingsHandler(
      [etcd](const rpcclient::EtcdSettings& settings) { return etcd().RegisterSettings(settings); });
  services.resolvers.Add(
      std::string(rpcclient::kKubernetesScheme),
      [&services](const rpcclient::ParsedTarget& target, rpcclient::AddressSink& sink) {
        return discovery::KubernetesResolvers(
            [] { return discovery::InClusterConfig(&std::getenv, discovery::kServiceAccountDir); },
            services.clock, &services.log)(target, sink);
      });

  // 1. Process initialisation: blocks of a MiB or more (large replies and uploads) go back
  // to the system as soon as they are freed, so that memory held for a moment by a few
  // large requests does not stay with the process; and the message library's own log
  // lines (text fields that are not UTF-8, say) become entries of the log facility
  // instead of raw console lines.
  platform::ReturnLargeBlocksToSystem(1 << 20);
  rpcclient::RouteProtobufLog();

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
  services.log.MustSetUp(conf.Logx);

  // 5. The ServiceContext, with its own copy of the whole configuration and the store of
  // the temporary files that large multipart uploads spill to. The store makes its files
  // in a private directory and writes and removes them on a worker thread of its own, so
  // no event loop waits for the disk; both live as long as the process.
  services.file_worker = std::make_unique<BlockingWorker>("vantor-files");
  services.upload_files = std::make_unique<httpserver::TempFiles>(*services.file_worker);
  svc::ServiceContext svc_ctx = svc::NewServiceContext(conf, *services.upload_files);

  // The event loops, one per CPU the process may run on. The server serves on them and
  // the RPC client keeps its backend connections on them, so that a request and its
  // backend call stay on one thread. They run for the life of the process. The breakers
  // are shared by the routes and the backend methods.
  services.loops = std::make_unique<EventLoops>(static_cast<std::size_t>(AffinityCpuCount()));
  services.loops->Start();
  services.breakers = std::make_unique<breaker::Registry>(breaker::Breaker::Options{&services.clock, 0});
  const httpserver::CpuFigure cpu = [&usage = *services.usage] { return usage.Figure(); };
  services.shedding_stat = std::make_unique<httpserver::SheddingStat>(
      "api", httpserver::kSheddingStatInterval, cpu, services.clock);

  // 6. The HTTP server. First the service set-up: logging from Log (its service name
  // defaulted to Name), the shedding switch from Mode, the metrics agent, tracing from
  // Telemetry (its own failures are logged and never stop start-up), the report sender;
  // a failure is a fatal line. Then the server core, whose shedders the switch decides,
  // and its router.
  if (Error err = api::SetUpService(conf, services)) FatalLine(err.message());
  httpserver::ChainOptions chains;
  chains.clock = &services.clock;
  chains.breakers = services.breakers.get();
  chains.shedding_enabled = services.shedding_enabled;
  chains.cpu = cpu;
  chains.shedding_stat = services.shedding_stat.get();
  chains.report_sender = services.report_sender.get();
  if (services.tracing) {
    chains.tracing = [&tracing = *services.tracing](const std::string& service, const std::string& path) {
      return tracing::HttpTracingStage(tracing, service, path);
    };
  }
  chains.metric = [&metrics = *services.metrics, &clock = services.clock](const std::string& path) {
    return metrics::HttpMetricStage(metrics, path, clock);
  };
#ifdef VANTOR_BARE_ROUTES
  // The benchmark's variant of the gateway: routes without their stage chains.
  chains.bare_routes = true;
#endif
  httpserver::Server server(conf, std::move(chains));
  server.ServeOn(services.loops.get());

  // 7. The shutdown step, from here on run when serving fails: the logs are closed
  // (written out in file mode); its result is not looked at.
  auto shutdown = [&services] { (void)services.log.Close(); };

  // 8. The RPC client from VantorRpcConf. Unless NonBlock is set, this waits up to 3
  // seconds for a ready connection to the Vantor service. A failure is a fatal line with
  // the error text (the shutdown step does not run).
  rpcclient::RpcClient::Options client_options;
  client_options.breakers = services.breakers.get();
  client_options.log = &services.log;
  client_options.clock = &services.clock;
  client_options.resolvers = &services.resolvers;
  client_options.metrics = services.rpc_metrics.get();
  client_options.tracer = services.client_tracer.get();
  client_options.pool.loops = services.loops.get();
  std::unique_ptr<rpcclient::RpcClient> rpc_client =
      rpcclient::RpcClient::MustBuild(conf.VantorRpcConf, std::move(client_options));

  // 9. The handle VantorRpc: a defaultVantor over that client, stored once before the
  // route is registered and the server listens.
  services.vantor = std::make_unique<rpc::defaultVantor>(std::move(rpc_client));
  svc_ctx.VantorRpc = services.vantor.get();

  // 10. The route.
  handler::RegisterHandlers(server, svc_ctx);

  // With a DrainTimeout, the first SIGTERM or SIGINT from here on drains the server
  // instead of ending the process: the listener closes at once, the connections answer
  // the requests they have taken (the backend client and discovery keep working for
  // them), and serving then ends without a failure. A second signal ends the process at
  // once. Without it, the signals end the process at once as they always have.
  std::unique_ptr<api::TerminationWatch> termination;
  SteadyClock::time_point drain_began{};
  const std::chrono::milliseconds drain_time = api::DrainTime(conf.DrainTimeout);
  if (drain_time.count() > 0) {
    termination = std::make_unique<api::TerminationWatch>(
        services.loops->At(0), [&server, &services, &drain_began, drain_time](int signal) {
          drain_began = services.clock.Now();
          const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
          server.Shutdown(drain_time, [name, drain_time](std::size_t open) {
            logging::Infof(
                "%s: draining, listener closed, %d connections open, up to %dms for their requests", name,
                open, drain_time.count());
          });
        });
  }

  // 11. The banner, with Host and Port as configured, written before the listener opens.
  WriteAll(STDOUT_FILENO, Sprintf("Starting server at %s:%d...\n", conf.Host, conf.Port));

  // 12. Serving: binds every route's chain into the router, listens on "Host:Port" and
  // serves. It returns with a failure (an error entry, the shutdown step, a panic) or,
  // after a drain, with none (the shutdown step, exit status 0).
  Error failure = server.Start();
  // Nothing is served while the process ends.
  services.loops->Stop();
  if (!failure) {
    const httpserver::DrainCounts drained = server.Drained();
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(services.clock.Now() - drain_began).count();
    logging::Infof("drained in %.1fms: %d requests answered, %d of %d connections cut at the time limit",
                   elapsed_ms, drained.answered, drained.aborted, drained.open_at_start);
    shutdown();
    std::_Exit(0);
  }
  logging::Errorf("%s", failure.message());
  shutdown();
  Panic(failure.message());
}
