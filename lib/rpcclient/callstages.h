// The stages every unary call passes, outermost first: tracing, call log, metrics,
// breaker, time-out. The call itself (metadata, deadline, balancing) comes after them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/logging/facility.h"
#include "lib/rpcclient/callhooks.h"
#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

// A call slower than this (strictly) that succeeds writes a slow line.
inline constexpr std::chrono::milliseconds kSlowCallThreshold{500};

// Opens a client span through `tracer`, hands the call a context that carries it, and
// ends it with the call's status. `target` is the connection's target.
class TracingStage final : public CallStage {
 public:
  TracingStage(ClientTracer& tracer, std::string target) : tracer_(tracer), target_(std::move(target)) {}
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;

 private:
  ClientTracer& tracer_;
  const std::string target_;
};

// Measures the call from here down; writes "fail - ..." at info level for an error and
// "[RPC] ok - slowcall - ..." at slow level for a success slower than 500 ms.
class CallLogStage final : public CallStage {
 public:
  CallLogStage(logging::LogFacility& log, const Clock& clock) : log_(log), clock_(clock) {}
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;

 private:
  logging::LogFacility& log_;
  const Clock& clock_;
};

// While `metrics` is enabled, reports the call's duration and code to the series of its
// method.
class MetricsStage final : public CallStage {
 public:
  MetricsStage(ClientMetrics& metrics, const Clock& clock) : metrics_(metrics), clock_(clock) {}
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;

 private:
  ClientMetrics& metrics_;
  const Clock& clock_;
};

// Asks the call's breaker for permission (rejecting with "circuit breaker is open") and
// reports the outcome: DeadlineExceeded, Internal, Unavailable and DataLoss count as
// failures, everything else as success.
class BreakerStage final : public CallStage {
 public:
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;
};

// Narrows the call's deadline to now + `timeout` (on the call context's clock) when
// `timeout` is positive.
class TimeoutStage final : public CallStage {
 public:
  explicit TimeoutStage(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  bool Before(UnaryCall& call) override;
  void After(UnaryCall&) override {}

 private:
  std::chrono::milliseconds timeout_;
};

// What the stages work with.
struct StageParts {
  std::chrono::milliseconds timeout{0};
  logging::LogFacility* log = nullptr;  // the process's facility when null
  ClientTracer* tracer = nullptr;       // no tracing stage when null
  ClientMetrics* metrics = nullptr;     // no metrics stage when null
  const Clock* clock = nullptr;         // the real clock when null
};

// The stages in their order, for a connection to `target`.
std::vector<std::unique_ptr<CallStage>> DefaultStages(const std::string& target, const StageParts& parts);

}  // namespace vantor::rpcclient
