// The metrics of the backend calls, as the RPC client's metric stage reports them.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/metrics/servicemetrics.h"
#include "lib/rpcclient/callhooks.h"

namespace vantor::metrics {

// Records each call, while metrics are enabled, in rpc_client_requests_duration_ms{method}
// (whole milliseconds, truncated) and rpc_client_requests_code_total{method, code}; a
// failed call is also noted among the recent failed calls of the diagnostic pages (at
// most one per method every 100 ms of `clock`'s time).
class RpcClientMetrics final : public rpcclient::ClientMetrics {
 public:
  // `clock` must outlive the object.
  explicit RpcClientMetrics(ServiceMetrics& metrics, const Clock& clock = RealClock());
  ~RpcClientMetrics() override;

  bool Enabled() const noexcept override { return metrics_.Enabled(); }
  Method& ForMethod(std::string_view method) override;

 private:
  class MethodSeries;

  ServiceMetrics& metrics_;
  const Clock& clock_;
  std::mutex mutex_;                                    // guards methods_
  std::vector<std::unique_ptr<MethodSeries>> methods_;  // never shrinks: the client keeps references
};

}  // namespace vantor::metrics
