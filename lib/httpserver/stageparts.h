// The parts of the small stages (what each does before and after the inner chain), so
// that a route's chain can run neighbouring stages in one coroutine frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/breaker/breaker.h"
#include "lib/httpserver/replywriter.h"
#include "lib/httpserver/request.h"
#include "lib/telemetry/requeststats.h"

namespace vantor::httpserver {

// The slots of one route's connection limit.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::int64_t max_conns)
      : max_conns_(max_conns), taken_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

  // Takes a slot without waiting. When none is free: the request error line, 503 with an
  // empty body, and false.
  bool TryTake(const Request& request, ReplyWriter& reply) const;

  // Gives a taken slot back on every way out of the inner chain.
  class Hold {
   public:
    explicit Hold(const ConnectionSlots* slots) noexcept : slots_(slots) {}
    ~Hold() {
      if (slots_ != nullptr) slots_->taken_->fetch_sub(1, std::memory_order_acq_rel);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const ConnectionSlots* slots_;
  };

 private:
  std::int64_t max_conns_;
  std::shared_ptr<std::atomic<std::int64_t>> taken_;  // shared by the copies of the stage
};

// Asks the route's breaker. When it rejects: one drop in `stats`, the dropped entry, 503
// with an empty body, and no promise.
std::optional<breaker::Promise> AdmitByBreaker(breaker::Breaker& route_breaker,
                                               telemetry::RequestStats& stats, const Request& request,
                                               ReplyWriter& reply);

// Reports the outcome of an admitted request to its breaker: a failure when `status` is
// 500 or above.
void ReportToBreaker(breaker::Promise& promise, int status);

// Inside a catch block: the failure in flight, a line feed and the stack trace.
std::string FailureWithStack();

// Adds the time since its creation (on the statistics' clock) as one request to the
// statistics, on every way out.
struct RequestMeasure {
  telemetry::RequestStats& stats;
  SteadyClock::time_point start = stats.Time().Now();
  ~RequestMeasure() { stats.AddRequest(stats.Time().Now() - start); }
};

}  // namespace vantor::httpserver
