#include "lib/httpserver/chain.h"

#include <atomic>
#include <mutex>

#include "lib/httpserver/accesslog.h"
#include "lib/httpserver/notfound.h"
#include "lib/httpserver/sheddingstat.h"
#include "lib/httpserver/stages.h"
#include "lib/httpserver/timeoutstage.h"

namespace vantor::httpserver {
namespace {

std::mutex g_hooks_mutex;
StageHooks g_hooks;  // guarded by g_hooks_mutex
std::atomic<bool> g_bare_routes{false};

StageHooks CurrentHooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

void AddIfPresent(std::vector<Stage>& stages, Stage stage) {
  if (stage) stages.push_back(std::move(stage));
}

}  // namespace

void SetStageHooks(StageHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

void SetBareRoutes(bool bare) { g_bare_routes.store(bare, std::memory_order_relaxed); }

ChainBuilder::ChainBuilder(const ServerSettings& settings)
    : settings_(settings), shedders_(MakeShedders(settings.CpuThreshold)) {}

ChainBuilder::~ChainBuilder() = default;

void ChainBuilder::Prepare() {
  std::string name = settings_.Name;
  if (name.empty()) name = settings_.Host + ":" + std::to_string(settings_.Port);
  stats_ = std::make_unique<telemetry::RequestStats>(std::move(name));
}

Handler ChainBuilder::Route(const httpserver::Route& route, const RouteOptions& options,
                            const std::vector<Stage>& middlewares) const {
  if (g_bare_routes.load(std::memory_order_relaxed)) return route.handler;
  const StageHooks hooks = CurrentHooks();
  const std::chrono::nanoseconds timeout = options.timeout > std::chrono::milliseconds::zero()
                                               ? std::chrono::nanoseconds(options.timeout)
                                               : std::chrono::milliseconds(settings_.Timeout);
  const std::int64_t max_bytes = options.max_bytes > 0 ? options.max_bytes : settings_.MaxBytes;
  std::shared_ptr<Shedder> shedder =
      options.priority && shedders_.priority ? shedders_.priority : shedders_.normal;

  // Outermost first.
  std::vector<Stage> stages;
  if (hooks.tracing) AddIfPresent(stages, hooks.tracing(settings_.Name, route.path));
  stages.push_back(AccessLogStage(settings_.Verbose));
  if (hooks.metric) AddIfPresent(stages, hooks.metric(route.path));
  // The connection limit (when set) and the breaker, in one frame.
  stages.push_back(ConnectionLimitAndBreakerStage(settings_.MaxConns, route.method, route.path, *stats_));
  if (shedder) stages.push_back(SheddingStage(shedder, *stats_, SheddingStat::Api()));
  if (timeout > std::chrono::nanoseconds::zero()) stages.push_back(TimeoutStage(timeout));
  // Recovery and the request statistics, in one frame.
  stages.push_back(RecoveryAndStatsStage(*stats_));
  if (max_bytes > 0) stages.push_back(BodyLimitStage(max_bytes));
  stages.push_back(DecompressionStage());
  stages.insert(stages.end(), middlewares.begin(), middlewares.end());
  return Chain(stages, route.handler);
}

Handler ChainBuilder::NotFound() const {
  const StageHooks hooks = CurrentHooks();
  // Inside the guard: tracing (no route path), then the access log, then the reply.
  std::vector<Stage> stages;
  if (hooks.tracing) AddIfPresent(stages, hooks.tracing(settings_.Name, ""));
  stages.push_back(AccessLogStage(settings_.Verbose));
  Handler inner = Chain(stages, NotFoundReply);
  return [inner = std::move(inner)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    GuardWriter guard(reply);
    co_await inner(guard, request);
    guard.WriteHeader(404);
  };
}

}  // namespace vantor::httpserver
