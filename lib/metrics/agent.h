// The scrape endpoint: the default route table with the scrape handler and the
// diagnostic pages, served on a listener of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/httpserver/listener.h"
#include "lib/httpserver/router.h"
#include "lib/metrics/servicemetrics.h"
#include "lib/telemetry/settings.h"

namespace vantor::metrics {

class MetricsAgent final {
 public:
  // The default route table gets the diagnostic pages now. `metrics` must outlive the
  // agent.
  explicit MetricsAgent(ServiceMetrics& metrics);
  // Stops serving and waits for the background task (the program never does this).
  ~MetricsAgent();
  MetricsAgent(const MetricsAgent&) = delete;
  MetricsAgent& operator=(const MetricsAgent&) = delete;

  // With an empty Host: nothing. Otherwise, the first time only (later calls do
  // nothing): switches metrics on and starts a background task through the safe-run
  // operation, which registers the scrape handler under Path in the default route
  // table, writes the info entry "Starting prometheus agent at <Host>:<Port>" and serves
  // HTTP/1 there on an event loop of its own, with no time-outs; paths without a page
  // get 404. A failure (the path taken, the address unusable or in use, the listener
  // failing later) is written as an error entry; metrics stay on and the process goes on.
  void Start(const telemetry::PrometheusSettings& settings);

  // The port being served; 0 before listening and after the listener ended.
  std::uint16_t Port() const noexcept { return port_.load(std::memory_order_acquire); }

 private:
  void Serve(const telemetry::PrometheusSettings& settings);

  ServiceMetrics& metrics_;
  httpserver::Router routes_;  // the default route table
  std::atomic<bool> started_{false};
  std::atomic<std::uint16_t> port_{0};
  std::mutex mutex_;                          // guards listener_ and stopping_
  httpserver::Listener* listener_ = nullptr;  // while the task serves
  bool stopping_ = false;
  std::thread task_;
};

}  // namespace vantor::metrics
