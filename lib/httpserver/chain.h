// Assembly of the stage chains of one server: the one place where the stages of every
// route, and of the not-found chain, are put in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/httpserver/handler.h"
#include "lib/httpserver/settings.h"
#include "lib/httpserver/shedder.h"
#include "lib/telemetry/requeststats.h"

namespace vantor::httpserver {

// Stages that other modules provide, set once by the composition root before servers are
// built. An empty hook, or a hook that returns an empty Stage, leaves its stage out.
struct StageHooks {
  // The HTTP tracing stage, outermost: the service name and the route's path as
  // registered (empty for the not-found chain, whose spans take the request's path).
  std::function<Stage(const std::string& service, const std::string& path)> tracing;
  // The HTTP metric stage, third: the route's path as registered.
  std::function<Stage(const std::string& path)> metric;
};

// Replaces the process-wide stage hooks. Call before servers are built.
void SetStageHooks(StageHooks hooks);

// For measurement only: when set before servers are built, each route runs its handler
// with no stage around it (the not-found chain keeps its stages). The load benchmark
// builds a gateway this way to show what the chain costs.
void SetBareRoutes(bool bare);

class ChainBuilder final {
 public:
  // `settings` must outlive the builder. Makes the server's shedders (none when
  // CpuThreshold is 0; accepting everything when shedding is switched off).
  explicit ChainBuilder(const ServerSettings& settings);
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

 private:
  const ServerSettings& settings_;
  Shedders shedders_;
  std::unique_ptr<telemetry::RequestStats> stats_;
};

}  // namespace vantor::httpserver
