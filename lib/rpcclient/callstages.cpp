#include "lib/rpcclient/callstages.h"

#include "lib/rpcclient/clientlog.h"

namespace vantor::rpcclient {

bool TracingStage::Before(UnaryCall& call) {
  if (ClientTracer* tracer = CurrentClientTracer()) {
    Context ctx = call.Ctx();
    call.Stages().span = tracer->StartSpan(ctx, call.Method());
    call.SetCtx(std::move(ctx));
  }
  return true;
}

void TracingStage::After(UnaryCall& call) {
  if (auto& span = call.Stages().span) {
    span->End(call.Status());
    span.reset();
  }
}

bool CallLogStage::Before(UnaryCall& call) {
  call.Stages().started = SteadyClock::now();
  return true;
}

void CallLogStage::After(UnaryCall& call) {
  const auto duration = SteadyClock::now() - call.Stages().started;
  logging::LogFacility& log = log_ != nullptr ? *log_ : logging::LogFacility::Process();
  if (!call.Status().ok()) {
    LogCallFailure(log, call.Ctx(), duration, call.Stages().call_name, call.Request(), call.Status().Text());
  } else if (duration > kSlowCallThreshold) {
    LogSlowCall(log, call.Ctx(), duration, call.Stages().call_name, call.Request(), call.Reply());
  }
}

bool MetricsStage::Before(UnaryCall& call) {
  // The flag is asked on every call: a call made while metrics are off is not measured.
  ClientMetrics* metrics = CurrentClientMetrics();
  if (metrics == nullptr || call.Stages().metrics == nullptr || !metrics->Enabled()) {
    call.Stages().metrics = nullptr;
  } else {
    call.Stages().metrics_started = SteadyClock::now();
  }
  return true;
}

void MetricsStage::After(UnaryCall& call) {
  ClientMetrics::Method* series = call.Stages().metrics;
  if (series == nullptr) return;
  series->Observe(SteadyClock::now() - call.Stages().metrics_started,
                  call.Status().ok() ? 0 : call.Status().code());
}

bool BreakerStage::Before(UnaryCall& call) {
  auto allowed = call.Stages().breaker->Allow();
  if (!allowed) {
    call.SetStatus(CallStatus::Plain(allowed.error().message()));
    return false;
  }
  call.Stages().promise.emplace(std::move(allowed).value());
  return true;
}

void BreakerStage::After(UnaryCall& call) {
  auto& promise = call.Stages().promise;
  if (!promise) return;
  if (IsBackendFailure(call.Status().code()) && call.Status().HasCode()) {
    promise->Reject();
  } else {
    promise->Accept();
  }
  promise.reset();
}

bool TimeoutStage::Before(UnaryCall& call) {
  if (timeout_.count() > 0) call.LimitDeadline(SteadyClock::now() + timeout_);
  return true;
}

std::vector<std::unique_ptr<CallStage>> DefaultStages(std::chrono::milliseconds timeout,
                                                      logging::LogFacility* log) {
  std::vector<std::unique_ptr<CallStage>> stages;
  stages.push_back(std::make_unique<TracingStage>());
  stages.push_back(std::make_unique<CallLogStage>(log));
  stages.push_back(std::make_unique<MetricsStage>());
  stages.push_back(std::make_unique<BreakerStage>());
  stages.push_back(std::make_unique<TimeoutStage>(timeout));
  return stages;
}

}  // namespace vantor::rpcclient
