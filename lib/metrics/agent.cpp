/*
 * Runs a small HTTP server on a background thread for metric scrapes and diagnostic pages. The
 * constructor fills the route table, Start launches the thread once, and Serve adds the scrape
 * route, opens a listener and blocks in its loop. The listener lives on Serve's stack; the
 * destructor reaches it only through listener_, which mutex_ guards together with stopping_.
 */
#include "lib/metrics/agent.h"

#include <stdexcept>

#include "lib/base/print.h"
#include "lib/logging/logging.h"
#include "lib/metrics/debugpages.h"
#include "lib/metrics/scrapehandler.h"

namespace vantor::metrics {
namespace {

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

}  // namespace

MetricsAgent::MetricsAgent(ServiceMetrics& metrics) : metrics_(metrics) {
  if (Error e = RegisterDebugPages(routes_, metrics_)) throw std::logic_error(e.message());
}

MetricsAgent::~MetricsAgent() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (listener_ != nullptr) listener_->Stop();
  }
  // Joined after the lock is released: Serve takes the same mutex on its way out, so holding it
  // here would deadlock.
  if (task_.joinable()) task_.join();
}

void MetricsAgent::Start(const telemetry::PrometheusSettings& settings) {
  if (settings.Host.empty()) return;
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  metrics_.Enable();
  // The settings are captured by value, since the thread may outlive the caller's object.
  task_ = std::thread([this, settings] { logging::RunSafe([&] { Serve(settings); }); });
}

void MetricsAgent::Serve(const telemetry::PrometheusSettings& settings) {
  httpserver::Handler scrape = ScrapeHandler(metrics_.DefaultRegistry(), &metrics_.Events());
  for (const char* method : kMethods) {
    if (Error e = routes_.Register(method, settings.Path, scrape)) {
      logging::Error(e.message());
      metrics_.Events().Add("scrape endpoint not started: " + e.message());
      return;
    }
  }
  const std::string address = Sprintf("%s:%d", settings.Host, settings.Port);
  logging::Infof("Starting prometheus agent at %s", address);

  httpserver::Listener listener([this](httpserver::ReplyWriter& reply, httpserver::Request& request) {
    return routes_.Serve(reply, request);
  });
  httpserver::ListenerOptions options;
  options.address = address;
  options.threads = 1;
  Error failure = listener.Open(options);
  if (!failure) {
    {
      std::lock_guard lock(mutex_);
      // A destructor that ran earlier found listener_ null and had nothing to stop, so the flag
      // ends the task here.
      if (stopping_) return;
      listener_ = &listener;
    }
    port_.store(listener.Port(), std::memory_order_release);
    metrics_.Events().Add(Sprintf("scrape endpoint serving at %s (port %d)", address, listener.Port()));
    failure = listener.Run();
    port_.store(0, std::memory_order_release);
  }
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the local listener is destroyed, so the destructor cannot call Stop on a dead
    // object.
    listener_ = nullptr;
    stopping = stopping_;
  }
  if (failure && !stopping) {
    logging::Error(failure.message());
    metrics_.Events().Add("scrape endpoint failed: " + failure.message());
  }
}

}  // namespace vantor::metrics
