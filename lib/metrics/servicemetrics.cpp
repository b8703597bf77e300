/*
 * Sets up the service's metric families and records calls into them. The ServiceMetrics
 * constructor registers the four request families and the process collector. A DurationAndCodes is
 * tied to one label value: Record finds its histogram and counter through the families at first
 * and from then on through pointers it has kept. Those pointers stay valid because families never
 * remove children, so the families must outlive the object.
 */
#include "lib/metrics/servicemetrics.h"

#include "lib/metrics/processcollector.h"

namespace vantor::metrics {
namespace {

Histogram::Options DurationBuckets() { return Histogram::Options{{5, 10, 25, 50, 100, 250, 500, 1000}}; }

}  // namespace

// The initializers register into registry_, which works because it is declared ahead of the
// families and so is constructed first. A refused name throws out of the constructor.
ServiceMetrics::ServiceMetrics()
    : http_durations_(MustRegister<Histogram>(registry_, "http_server_requests_duration_ms",
                                              "http server requests duration(ms).", {"path"},
                                              DurationBuckets())),
      http_codes_(MustRegister<Counter>(registry_, "http_server_requests_code_total",
                                        "http server requests error count.", {"path", "code"})),
      rpc_durations_(MustRegister<Histogram>(registry_, "rpc_client_requests_duration_ms",
                                             "rpc client requests duration(ms).", {"method"},
                                             DurationBuckets())),
      rpc_codes_(MustRegister<Counter>(registry_, "rpc_client_requests_code_total",
                                       "rpc client requests code count.", {"method", "code"})) {
  if (Error e = registry_.Register(std::make_shared<ProcessCollector>())) detail::ThrowRefused(e);
}

// A negative `cached_codes` counts as 0, which sends every code to the family. The array starts
// with null pointers, meaning not looked up yet.
DurationAndCodes::DurationAndCodes(HistogramFamily& durations, CounterFamily& codes, std::string label_value,
                                   int cached_codes)
    : durations_(durations),
      codes_(codes),
      label_value_(std::move(label_value)),
      cached_codes_(cached_codes > 0 ? cached_codes : 0),
      code_counters_(std::make_unique<std::atomic<Counter*>[]>(static_cast<std::size_t>(cached_codes_))) {}

// Threads that find no histogram at the same moment all get the same child from the family, so
// they store the same pointer and no observation is lost.
void DurationAndCodes::Record(std::chrono::nanoseconds duration, int code) {
  Histogram* histogram = duration_.load(std::memory_order_acquire);
  if (histogram == nullptr) {
    histogram = &durations_.With({label_value_});
    duration_.store(histogram, std::memory_order_release);
  }
  // The cast drops the fraction before the bucket is chosen: 10.9 ms is observed as 10 and falls
  // in the bucket with bound 10, not 25.
  histogram->Observe(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  CodeCounter(code).Inc();
}

// With 17 cached codes, 0 to 16 use their slot, while -1 or 17 takes the family's lock and a
// lookup on every call.
Counter& DurationAndCodes::CodeCounter(int code) {
  const bool cached = code >= 0 && code < cached_codes_;
  if (cached) {
    if (Counter* counter = code_counters_[static_cast<std::size_t>(code)].load(std::memory_order_acquire))
      return *counter;
  }
  // The family returns the same child to every thread that races here.
  Counter& counter = codes_.With({label_value_, std::to_string(code)});
  // The release store pairs with the acquire load above, so a thread that reads the pointer also
  // sees the finished counter behind it.
  if (cached) code_counters_[static_cast<std::size_t>(code)].store(&counter, std::memory_order_release);
  return counter;
}

}  // namespace vantor::metrics
