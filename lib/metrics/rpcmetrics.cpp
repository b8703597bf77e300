#include "lib/metrics/rpcmetrics.h"

#include <string>

#include "lib/base/print.h"

namespace vantor::metrics {

namespace {
// gRPC status codes 0 to 16 keep their counters in place.
constexpr int kCachedCodes = 17;
}  // namespace

class RpcClientMetrics::MethodSeries final : public rpcclient::ClientMetrics::Method {
 public:
  MethodSeries(ServiceMetrics& metrics, std::string_view method)
      : metrics_(metrics),
        method_(method),
        series_(metrics.RpcDurations(), metrics.RpcCodes(), std::string(method), kCachedCodes) {}

  const std::string& Name() const noexcept { return method_; }

  void Observe(std::chrono::nanoseconds duration, int code) override {
    series_.Record(duration, code);
    if (code != 0) {
      metrics_.FailedCalls().Add(Sprintf("%s - code %d - %.1fms", method_, code,
                                         std::chrono::duration<double, std::milli>(duration).count()));
    }
  }

 private:
  ServiceMetrics& metrics_;
  const std::string method_;
  DurationAndCodes series_;
};

RpcClientMetrics::RpcClientMetrics(ServiceMetrics& metrics) : metrics_(metrics) {}

RpcClientMetrics::~RpcClientMetrics() = default;

rpcclient::ClientMetrics::Method& RpcClientMetrics::ForMethod(std::string_view method) {
  std::lock_guard lock(mutex_);
  for (const auto& series : methods_)
    if (series->Name() == method) return *series;
  return *methods_.emplace_back(std::make_unique<MethodSeries>(metrics_, method));
}

}  // namespace vantor::metrics
