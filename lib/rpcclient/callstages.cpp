/*
 * Runs code before and after a unary call: each Before leaves what its After needs in
 * call.Stages(), because the stage objects keep no per-call data. A Before that returns false has
 * already set the call's status. DefaultStages fixes the nesting, on which the log's context and
 * the metrics' view of breaker rejections depend.
 */
#include "lib/rpcclient/callstages.h"

#include <utility>

#include "lib/rpcclient/clientlog.h"

namespace vantor::rpcclient {

bool TracingStage::Before(UnaryCall& call) {
  Context ctx = call.Ctx();
  call.Stages().span = tracer_.StartSpan(ctx, call.Method(), target_, call.Request());
  call.SetCtx(std::move(ctx));
  return true;
}

void TracingStage::After(UnaryCall& call) {
  // Clearing the pointer keeps End to one call per span; null means the tracer opened none.
  if (ClientSpan* span = std::exchange(call.Stages().span, nullptr)) {
    span->End(call.Status(), call.Status().ok() ? call.ReplySize() : 0);
  }
}

bool CallLogStage::Before(UnaryCall& call) {
  call.Stages().started = clock_.Now();
  return true;
}

void CallLogStage::After(UnaryCall& call) {
  const auto duration = clock_.Now() - call.Stages().started;
  if (!call.Status().ok()) {
    LogCallFailure(log_, call.Ctx(), duration, call.Stages().call_name, call.Request(), call.Status().Text());
  } else if (duration > kSlowCallThreshold) {
    LogSlowCall(log_, call.Ctx(), duration, call.Stages().call_name, call.Request(), call.Reply());
  }
}

bool MetricsStage::Before(UnaryCall& call) {
  // The flag is asked on every call: a call made while metrics are off is not measured.
  if (call.Stages().metrics == nullptr || !metrics_.Enabled()) {
    // Null tells After to skip this call, so metrics enabled midway never measure from an unset
    // start time.
    call.Stages().metrics = nullptr;
  } else {
    call.Stages().metrics_started = clock_.Now();
  }
  return true;
}

void MetricsStage::After(UnaryCall& call) {
  ClientMetrics::Method* series = call.Stages().metrics;
  if (series == nullptr) return;
  series->Observe(clock_.Now() - call.Stages().metrics_started,
                  call.Status().ok() ? 0 : call.Status().code());
}

bool BreakerStage::Before(UnaryCall& call) {
  auto allowed = call.Stages().breaker->Allow();
  if (!allowed) {
    // The promise stays empty on a rejection, so After has no outcome to report.
    call.SetStatus(CallStatus::Plain(allowed.error().message()));
    return false;
  }
  call.Stages().promise.emplace(std::move(allowed).value());
  return true;
}

void BreakerStage::After(UnaryCall& call) {
  auto& promise = call.Stages().promise;
  if (!promise) return;
  // A status without a code is accepted, even where code() alone would read as a backend failure.
  if (IsBackendFailure(call.Status().code()) && call.Status().HasCode()) {
    promise->Reject();
  } else {
    promise->Accept();
  }
  promise.reset();
}

bool TimeoutStage::Before(UnaryCall& call) {
  if (timeout_.count() > 0) call.LimitDeadline(call.Ctx().Time().Now() + timeout_);
  return true;
}

// The stages keep references to the log, clock, tracer and metrics, which must outlive them.
// Tracing comes before the call log so that log lines get the context carrying the new span.
std::vector<std::unique_ptr<CallStage>> DefaultStages(const std::string& target, const StageParts& parts) {
  const Clock& clock = parts.clock != nullptr ? *parts.clock : RealClock();
  logging::LogFacility& log = parts.log != nullptr ? *parts.log : logging::LogFacility::Process();
  std::vector<std::unique_ptr<CallStage>> stages;
  if (parts.tracer != nullptr) stages.push_back(std::make_unique<TracingStage>(*parts.tracer, target));
  stages.push_back(std::make_unique<CallLogStage>(log, clock));
  if (parts.metrics != nullptr) stages.push_back(std::make_unique<MetricsStage>(*parts.metrics, clock));
  stages.push_back(std::make_unique<BreakerStage>());
  stages.push_back(std::make_unique<TimeoutStage>(parts.timeout));
  return stages;
}

}  // namespace vantor::rpcclient
