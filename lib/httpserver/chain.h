// Assembly of the stage chains of one server: the one place where the stages of every
// route, and of the not-found chain, are put in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/breaker/breaker.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/settings.h"
#include "lib/httpserver/shedder.h"
#include "lib/httpserver/sheddingstat.h"
#include "lib/telemetry/reportsender.h"
#include "lib/telemetry/requeststats.h"

namespace vantor::httpserver {

// What a server's chains are built from besides its settings: the process's
// collaborators, made by the program before the server and outliving it. Each one that
// is left empty gets the default named beside it.
struct ChainOptions {
  // Durations, deadlines and windows; the real clock when null.
  const Clock* clock = nullptr;
  // The route breakers' registry; a registry of the server's own when null.
  breaker::Registry* breakers = nullptr;
  // False switches load shedding off: the shedders then accept every request.
  bool shedding_enabled = true;
  // The process's CPU figure, read by the shedders and the shedding statistics (0 when
  // empty).
  CpuFigure cpu;
  // The shedding statistics, started with the first shedding stage; counters of the
  // server's own when null.
  SheddingStat* shedding_stat = nullptr;
  // Where the request statistics post their reports; nowhere when null.
  const telemetry::ReportSender* report_sender = nullptr;
  // The HTTP tracing stage, outermost: given the service name and the route's path as
  // registered (empty for the not-found chain, whose spans take the request's path).
  // Left out when empty, or when it returns an empty Stage.
  std::function<Stage(const std::string& service, const std::string& path)> tracing;
  // The HTTP metric stage, third: given the route's path as registered. Left out likewise.
  std::function<Stage(const std::string& path)> metric;
  // For measurement only: each route runs its handler with no stage around it (the
  // not-found chain keeps its stages). The load benchmark builds a gateway this way to
  // show what the chain costs.
  bool bare_routes = false;
};

class ChainBuilder final {
 public:
  // `settings` must outlive the builder. Makes the server's shedders (none when
  // CpuThreshold is 0; accepting everything when shedding is switched off).
  ChainBuilder(const ServerSettings& settings, ChainOptions options);
  ~ChainBuilder();

  // Called once when the server starts, before the first Route(): creates the server's
  // request statistics, named Name or "Host:Port".
  void Prepare();

  // The chain of one route around its handler, outermost stage first: tracing, access
  // log, metric, connection limit (MaxConns > 0), breaker, shedding (with shedders),
  // time-out (effective time-out > 0), recovery, request statistics, body size
  // (effective limit > 0), decompression, then `middlewares` in the order given.
  Handler Route(const httpserver::Route& route, const RouteOptions& options,
                const std::vector<Stage>& middlewares) const;

  // The chain run for requests whose path matches no route: the guard writer outermost,
  // then tracing, the access log and the not-found reply; the guard sets 404 afterwards
  // (no effect once a status was written).
  Handler NotFound() const;

  // The server's request statistics; null before Prepare.
  telemetry::RequestStats* Stats() const noexcept { return stats_.get(); }
  // The clock the chains run on.
  const Clock& Time() const noexcept { return clock_; }

 private:
  const ServerSettings& settings_;
  const ChainOptions options_;
  const Clock& clock_;
  std::unique_ptr<breaker::Registry> own_breakers_;  // when none was given
  breaker::Registry& breakers_;
  std::unique_ptr<SheddingStat> own_shedding_stat_;  // when none was given
  SheddingStat& shedding_stat_;
  Shedders shedders_;
  std::unique_ptr<telemetry::RequestStats> stats_;
};

}  // namespace vantor::httpserver
