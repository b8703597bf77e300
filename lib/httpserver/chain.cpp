/*
 * Assembles the handler of each route from the server settings, the route's options and the shared
 * breakers, shedders and statistics. The constructor uses the collaborators given in the options
 * or creates its own. Prepare must run before Route, whose stages refer to the request statistics
 * it creates; with bare routes no stage is added. The builder must outlive the handlers, since it
 * owns those statistics. NotFound builds a shorter chain with only tracing and the access log.
 */
#include "lib/httpserver/chain.h"

#include "lib/httpserver/accesslog.h"
#include "lib/httpserver/notfound.h"
#include "lib/httpserver/stages.h"
#include "lib/httpserver/timeoutstage.h"

namespace vantor::httpserver {
namespace {

void AddIfPresent(std::vector<Stage>& stages, Stage stage) {
  // A tracing or metric factory may return an empty stage, which must not enter the chain.
  if (stage) stages.push_back(std::move(stage));
}

template <typename T>
std::unique_ptr<T> OwnUnless(const T* given, auto&&... args) {
  // Null when the caller supplied an object, so ownership stays with the caller.
  return given != nullptr ? nullptr : std::make_unique<T>(std::forward<decltype(args)>(args)...);
}

AccessLogOptions AccessLogOn(const Clock& clock) {
  AccessLogOptions options;
  options.clock = &clock;
  return options;
}

}  // namespace

ChainBuilder::ChainBuilder(const ServerSettings& settings, ChainOptions options)
    : settings_(settings),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      own_breakers_(OwnUnless(options_.breakers, breaker::Breaker::Options{&clock_, 0})),
      breakers_(options_.breakers != nullptr ? *options_.breakers : *own_breakers_),
      own_shedding_stat_(
          OwnUnless(options_.shedding_stat, "api", kSheddingStatInterval, options_.cpu, clock_)),
      shedding_stat_(options_.shedding_stat != nullptr ? *options_.shedding_stat : *own_shedding_stat_),
      shedders_(MakeShedders(settings.CpuThreshold, options_.shedding_enabled, options_.cpu, &clock_)) {}

ChainBuilder::~ChainBuilder() = default;

void ChainBuilder::Prepare() {
  std::string name = settings_.Name;
  // Without a name, host "localhost" and port 8080 give "localhost:8080".
  if (name.empty()) name = settings_.Host + ":" + std::to_string(settings_.Port);
  telemetry::RequestStatsOptions stats_options;
  stats_options.sender = options_.report_sender;
  stats_options.clock = &clock_;
  // A second call would destroy the statistics that handlers built earlier still refer to.
  stats_ = std::make_unique<telemetry::RequestStats>(std::move(name), stats_options);
}

Handler ChainBuilder::Route(const httpserver::Route& route, const RouteOptions& options,
                            const std::vector<Stage>& middlewares) const {
  if (options_.bare_routes) return route.handler;
  // Only a positive route value overrides the server's. A route with 0 under a setting of 3000
  // gets 3 seconds, so a route cannot switch the time-out off; it is absent only when the setting
  // is not positive either. `max_bytes` follows the same rule.
  const std::chrono::nanoseconds timeout = options.timeout > std::chrono::milliseconds::zero()
                                               ? std::chrono::nanoseconds(options.timeout)
                                               : std::chrono::milliseconds(settings_.Timeout);
  const std::int64_t max_bytes = options.max_bytes > 0 ? options.max_bytes : settings_.MaxBytes;
  // A priority route falls back to the normal shedder when there is no priority one; if that is
  // null too, the shedding stage is left out.
  std::shared_ptr<Shedder> shedder =
      options.priority && shedders_.priority ? shedders_.priority : shedders_.normal;

  // Outermost first.
  std::vector<Stage> stages;
  if (options_.tracing) AddIfPresent(stages, options_.tracing(settings_.Name, route.path));
  // Outside the breaker, so requests refused with 503 are logged as well.
  stages.push_back(AccessLogStage(settings_.Verbose, AccessLogOn(clock_)));
  if (options_.metric) AddIfPresent(stages, options_.metric(route.path));
  // The connection limit (when set) and the breaker, in one frame.
  stages.push_back(
      ConnectionLimitAndBreakerStage(settings_.MaxConns, breakers_, route.method, route.path, *stats_));
  if (shedder) {
    // The shedding statistics report from the first shedding stage on.
    shedding_stat_.Start();
    stages.push_back(SheddingStage(shedder, *stats_, shedding_stat_));
  }
  if (timeout > std::chrono::nanoseconds::zero()) stages.push_back(TimeoutStage(timeout));
  // Recovery and the request statistics, in one frame.
  stages.push_back(RecoveryAndStatsStage(*stats_));
  // Inside the statistics and recovery frame, so a 413 passes back through it.
  if (max_bytes > 0) stages.push_back(BodyLimitStage(max_bytes));
  stages.push_back(DecompressionStage());
  // Middlewares sit closest to the handler, in the order given, and run after the limit and
  // decompression stages.
  stages.insert(stages.end(), middlewares.begin(), middlewares.end());
  return Chain(stages, route.handler);
}

Handler ChainBuilder::NotFound() const {
  // Inside the guard: tracing (no route path), then the access log, then the reply.
  std::vector<Stage> stages;
  if (options_.tracing) AddIfPresent(stages, options_.tracing(settings_.Name, ""));
  stages.push_back(AccessLogStage(settings_.Verbose, AccessLogOn(clock_)));
  Handler inner = Chain(stages, NotFoundReply);
  return [inner = std::move(inner)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    GuardWriter guard(reply);
    co_await inner(guard, request);
    // Runs once the inner chain, including its log entry, has finished; an exception from that
    // chain skips it.
    guard.WriteHeader(404);
  };
}

}  // namespace vantor::httpserver
