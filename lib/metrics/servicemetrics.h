// The gateway's metrics: the default registry with the families of the HTTP routes and
// the backend calls, the process collector, and the metrics-enabled flag.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lib/metrics/eventlog.h"
#include "lib/metrics/registry.h"

namespace vantor::metrics {

// One per process, made at start by the composition root and handed to what records or
// serves metrics. The four families are registered from the start, whether or not the
// scrape endpoint ever runs; each shows in a scrape once it has a series:
//   http_server_requests_duration_ms  histogram  "path"          buckets 5 ... 1000 ms
//   http_server_requests_code_total   counter    "path", "code"
//   rpc_client_requests_duration_ms   histogram  "method"        buckets 5 ... 1000 ms
//   rpc_client_requests_code_total    counter    "method", "code"
class ServiceMetrics final {
 public:
  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // The registry that the scrape endpoint serves.
  Registry& DefaultRegistry() noexcept { return registry_; }

  // The metrics-enabled flag: off at first, switched on once when the scrape endpoint
  // starts, never off again. The HTTP metric stage and the backend call metrics record
  // only while it is on.
  bool Enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
  // Switches the flag on; true for the call that did it.
  bool Enable() noexcept { return !enabled_.exchange(true, std::memory_order_acq_rel); }

  HistogramFamily& HttpDurations() noexcept { return *http_durations_; }
  CounterFamily& HttpCodes() noexcept { return *http_codes_; }
  HistogramFamily& RpcDurations() noexcept { return *rpc_durations_; }
  CounterFamily& RpcCodes() noexcept { return *rpc_codes_; }

  // Notable events (the scrape endpoint's start and failure) and failed backend calls,
  // for the diagnostic pages.
  EventLog& Events() noexcept { return events_; }
  EventLog& FailedCalls() noexcept { return failed_calls_; }

 private:
  Registry registry_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<HistogramFamily> http_durations_;
  std::shared_ptr<CounterFamily> http_codes_;
  std::shared_ptr<HistogramFamily> rpc_durations_;
  std::shared_ptr<CounterFamily> rpc_codes_;
  EventLog events_{100};
  EventLog failed_calls_{50};
};

// The series of one route path or one backend method: the duration histogram child and
// the code counters under that label value. Each child is made on first use and then
// kept, so a recording after the first for a code is two atomic loads, the histogram
// update and one atomic add: no lock, no lookup, no allocation.
class DurationAndCodes final {
 public:
  // `codes` below `cached_codes` keep their counters in place; others are looked up.
  DurationAndCodes(HistogramFamily& durations, CounterFamily& codes, std::string label_value,
                   int cached_codes);
  DurationAndCodes(const DurationAndCodes&) = delete;
  DurationAndCodes& operator=(const DurationAndCodes&) = delete;

  // Observes `duration` in whole milliseconds (truncated) and counts one under `code`.
  void Record(std::chrono::nanoseconds duration, int code);

 private:
  Counter& CodeCounter(int code);

  HistogramFamily& durations_;
  CounterFamily& codes_;
  const std::string label_value_;
  const int cached_codes_;
  std::atomic<Histogram*> duration_{nullptr};
  std::unique_ptr<std::atomic<Counter*>[]> code_counters_;
};

}  // namespace vantor::metrics
