// The stages every unary call passes, outermost first: tracing, call log, metrics,
// breaker, time-out. The call itself (metadata, deadline, balancing) comes after them.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "lib/logging/facility.h"
#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

// A call slower than this (strictly) that succeeds writes a slow line.
inline constexpr std::chrono::milliseconds kSlowCallThreshold{500};

// Opens a client span through the installed tracer (see callhooks.h), hands the call a
// context that carries it, and ends it with the call's status.
class TracingStage final : public CallStage {
 public:
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;
};

// Measures the call from here down; writes "fail - ..." at info level for an error and
// "[RPC] ok - slowcall - ..." at slow level for a success slower than 500 ms.
class CallLogStage final : public CallStage {
 public:
  explicit CallLogStage(logging::LogFacility* log) : log_(log) {}
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;

 private:
  logging::LogFacility* log_;  // the process's facility when null
};

// While the installed metrics hook is enabled, reports the call's duration and code to
// the series of its method.
class MetricsStage final : public CallStage {
 public:
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;
};

// Asks the call's breaker for permission (rejecting with "circuit breaker is open") and
// reports the outcome: DeadlineExceeded, Internal, Unavailable and DataLoss count as
// failures, everything else as success.
class BreakerStage final : public CallStage {
 public:
  bool Before(UnaryCall& call) override;
  void After(UnaryCall& call) override;
};

// Narrows the call's deadline to now + `timeout` when `timeout` is positive.
class TimeoutStage final : public CallStage {
 public:
  explicit TimeoutStage(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  bool Before(UnaryCall& call) override;
  void After(UnaryCall&) override {}

 private:
  std::chrono::milliseconds timeout_;
};

// The stages in their order.
std::vector<std::unique_ptr<CallStage>> DefaultStages(std::chrono::milliseconds timeout,
                                                      logging::LogFacility* log);

}  // namespace vantor::rpcclient
