#include "lib/metrics/rpcmetrics.h"

#include <atomic>
#include <limits>
#include <string>

#include "lib/base/print.h"

namespace vantor::metrics {

namespace {
// gRPC status codes 0 to 16 keep their counters in place.
constexpr int kCachedCodes = 17;
// At most one failed call per method is noted for the diagnostic pages in this time, so
// that a storm of failures (a backend gone, an open breaker) costs no lock per call.
constexpr std::chrono::milliseconds kFailureNoteGap{100};
}  // namespace

class RpcClientMetrics::MethodSeries final : public rpcclient::ClientMetrics::Method {
 public:
  MethodSeries(ServiceMetrics& metrics, const Clock& clock, std::string_view method)
      : metrics_(metrics),
        clock_(clock),
        method_(method),
        series_(metrics.RpcDurations(), metrics.RpcCodes(), std::string(method), kCachedCodes) {}

  const std::string& Name() const noexcept { return method_; }

  void Observe(std::chrono::nanoseconds duration, int code) override {
    series_.Record(duration, code);
    if (code != 0 && TakeFailureNote()) {
      metrics_.FailedCalls().Add(Sprintf("%s - code %d - %.1fms", method_, code,
                                         std::chrono::duration<double, std::milli>(duration).count()));
    }
  }

 private:
  bool TakeFailureNote() noexcept {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
    std::int64_t last = last_note_.load(std::memory_order_relaxed);
    if (now - last < std::chrono::nanoseconds(kFailureNoteGap).count()) return false;
    return last_note_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

  ServiceMetrics& metrics_;
  const Clock& clock_;
  const std::string method_;
  DurationAndCodes series_;
  std::atomic<std::int64_t> last_note_{std::numeric_limits<std::int64_t>::min() / 2};
};

RpcClientMetrics::RpcClientMetrics(ServiceMetrics& metrics, const Clock& clock)
    : metrics_(metrics), clock_(clock) {}

RpcClientMetrics::~RpcClientMetrics() = default;

rpcclient::ClientMetrics::Method& RpcClientMetrics::ForMethod(std::string_view method) {
  std::lock_guard lock(mutex_);
  for (const auto& series : methods_)
    if (series->Name() == method) return *series;
  return *methods_.emplace_back(std::make_unique<MethodSeries>(metrics_, clock_, method));
}

}  // namespace vantor::metrics
