// The process's services: what the gateway's parts share, made by main in the order of
// the start-up steps and handed by reference to the parts that use them.
#pragma once

#include <memory>
#include <mutex>

#include "lib/base/blockingworker.h"
#include "lib/base/clock.h"
#include "lib/base/eventloops.h"
#include "lib/breaker/breaker.h"
#include "lib/discovery/etcddiscovery.h"
#include "lib/httpserver/sheddingstat.h"
#include "lib/httpserver/tempfiles.h"
#include "lib/logging/facility.h"
#include "lib/metrics/agent.h"
#include "lib/metrics/rpcmetrics.h"
#include "lib/metrics/servicemetrics.h"
#include "lib/rpcclient/resolver.h"
#include "lib/telemetry/reportsender.h"
#include "lib/telemetry/usagesampler.h"
#include "lib/tracing/clienttracer.h"
#include "lib/tracing/tracer.h"
#include "rpc/vantor/vantor.h"

namespace vantor::api {

struct Services {
  // Time for everything: durations, deadlines, windows, time stamps, rotation.
  const Clock& clock = RealClock();
  // The log facility every part writes to (the process's).
  logging::LogFacility& log = logging::LogFacility::Process();
  // The process's CPU figure and the usage line; runs from the start of main.
  std::unique_ptr<telemetry::UsageSampler> usage;
  // The metrics: the default registry with the families of the routes and the backend
  // calls, and the metrics-enabled flag; what the backend calls report to; the scrape
  // endpoint, which switches the flag on when it starts.
  std::unique_ptr<metrics::ServiceMetrics> metrics;
  std::unique_ptr<metrics::RpcClientMetrics> rpc_metrics;
  std::unique_ptr<metrics::MetricsAgent> metrics_agent;
  // The tracing, off until the service set-up starts it from Telemetry; read by the
  // chains' tracing stage and, through the client tracer, by the backend calls. None in
  // a gateway built without tracing.
  std::unique_ptr<tracing::Tracing> tracing;
  std::unique_ptr<tracing::RpcClientTracer> client_tracer;
  // The RPC client's resolvers by target scheme ("direct" built in; discovery adds its
  // own during process initialisation).
  rpcclient::ResolverTable resolvers;
  // etcd discovery: the etcd clients by host set with their account and TLS settings,
  // and the prefixes they watch; made when a target or the Etcd section first needs it.
  std::unique_ptr<discovery::EtcdDiscovery> etcd_discovery;
  std::once_flag etcd_discovery_made;
  // One event loop per CPU the process may run on, shared by the server and the RPC
  // client so that a request and its backend call stay on one thread.
  std::unique_ptr<EventLoops> loops;
  // The breakers of the routes and of the backend methods.
  std::unique_ptr<breaker::Registry> breakers;
  // The shedding counters named "api", reporting from the first shedding stage.
  std::unique_ptr<httpserver::SheddingStat> shedding_stat;
  // False when Mode switches load shedding off.
  bool shedding_enabled = true;
  // Where the request statistics are posted (MetricsUrl); none when null.
  std::unique_ptr<telemetry::ReportSender> report_sender;
  // The Vantor service, over the RPC client built from VantorRpcConf.
  std::unique_ptr<rpc::Vantor> vantor;
  // The thread that writes and removes temporary files, so that no event loop waits for
  // the disk; and the store of the temporary files that large multipart uploads spill to
  // (a private directory of its own), which runs its file work on that thread.
  std::unique_ptr<BlockingWorker> file_worker;
  std::unique_ptr<httpserver::TempFiles> upload_files;
};

}  // namespace vantor::api
