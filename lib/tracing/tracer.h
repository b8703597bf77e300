// The process's tracing: set up once from the Telemetry settings, then read on every
// request and backend call.
//
// Until it is set up (and when set-up fails) tracing is off: no spans, no propagation.
// Once on, every span gets identifiers and is sampled by the parent-based ratio sampler;
// only sampled spans of a provider that exports are recorded (attributes, events,
// status) and handed to the batch processor, so a span that nobody will see costs no
// more than its identifiers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/logging/facility.h"
#include "lib/telemetry/settings.h"
#include "lib/tracing/batchprocessor.h"
#include "lib/tracing/resource.h"
#include "lib/tracing/sampler.h"
#include "lib/tracing/spanrecord.h"

namespace vantor::tracing {

// The instrumentation name every span of the gateway is made under.
inline constexpr std::string_view kInstrumentationName = "vantor";

class TracerProvider;

// A started span: its identifiers and, when it is recorded, its record. Ends when End is
// called or when it is destroyed. Belongs to one request or call.
class Span final {
 public:
  Span() = default;
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  ~Span() { End(); }

  // The span's identifiers, flags and trace state; not valid for an empty Span.
  const SpanContext& Context() const noexcept { return context_; }
  // The record to fill, or null when the span is not recorded.
  SpanRecord* Record() noexcept { return record_.get(); }
  // The provider's wall time in nanoseconds since the Unix epoch, for event times.
  std::int64_t NowNanos() const;
  // Ends the span: a recorded span goes to the batch processor. Later calls do nothing.
  void End() noexcept;
  // Ends the span at `end_ns` (the provider's wall time, as NowNanos reads it) instead of
  // reading the clock again.
  void EndAt(std::int64_t end_ns) noexcept;

 private:
  friend class TracerProvider;
  const TracerProvider* provider_ = nullptr;
  SpanContext context_;
  // Kept apart from the span, which lives in a coroutine frame: the frame stays small
  // enough for the event loop's recycled frame memory.
  std::unique_ptr<SpanRecord> record_;
};

// Sampler, resource and (with an endpoint) batch processor of one set-up. Immutable once
// made; safe for concurrent use.
class TracerProvider final {
 public:
  // Span times are read from `clock`'s wall time; it must outlive the provider.
  TracerProvider(Sampler sampler, Resource resource, std::unique_ptr<BatchSpanProcessor> processor,
                 const Clock& clock);

  // Starts a span of `kind` named `name`: a child of `parent` when that is valid (its
  // trace id, trace state and, through the sampler, its sampled flag carry over), else
  // the root of a new trace.
  Span StartSpan(const SpanContext& parent, SpanKind kind, std::string_view name) const;

  const Resource& GetResource() const noexcept { return resource_; }
  // Null when spans are not exported.
  BatchSpanProcessor* Processor() const noexcept { return processor_.get(); }
  // Wall time in nanoseconds since the Unix epoch.
  std::int64_t NowNanos() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  }

 private:
  const Sampler sampler_;
  const Resource resource_;
  const std::unique_ptr<BatchSpanProcessor> processor_;
  const Clock& clock_;
};

struct TracingOptions {
  // Looks up the OTEL_ environment variables; the process environment when empty.
  EnvironmentLookup environment;
  // Span times and the export interval; the real clock when null. Must outlive the
  // Tracing.
  const Clock* clock = nullptr;
  // Where the error entries of the tracing go: "[otel] error: <text>" for each error of
  // the machinery (failed exports among them) unless report_error takes them, and the
  // reason a set-up was refused. The process's facility when null; must outlive the
  // Tracing.
  logging::LogFacility* log = nullptr;
  // Receives the errors of the tracing machinery (failed exports among them) instead of
  // the log.
  std::function<void(std::string_view)> report_error;
  // Makes the exporter for settings with an Endpoint; the Jaeger and Zipkin exporters
  // chosen by Batcher when empty.
  std::function<Result<std::unique_ptr<SpanExporter>>(const telemetry::TelemetrySettings&)> make_exporter;
  BatchOptions batch;
};

class Tracing final {
 public:
  explicit Tracing(TracingOptions options = {});
  ~Tracing();
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;

  // Sets tracing up from `settings`, whose Name has been defaulted already. Does nothing
  // when an earlier set-up with the same Endpoint succeeded. With an Endpoint, makes the
  // exporter named by Batcher ("jaeger" or "zipkin"); when that fails (an unknown
  // exporter, a Zipkin endpoint that is not an absolute URL) the reason is written as an
  // error entry and tracing stays as it was. Otherwise the new provider is in effect
  // from here on. Call during start-up, before requests are served.
  void Start(const telemetry::TelemetrySettings& settings);

  // The provider in effect; null while tracing is off.
  const TracerProvider* Provider() const noexcept { return active_.load(std::memory_order_acquire); }

 private:
  void ReportError(std::string_view text) const;
  void LogError(std::string_view text, std::source_location where = std::source_location::current()) const;
  const Clock& Time() const noexcept;

  const TracingOptions options_;
  std::mutex mutex_;
  std::set<std::string> started_endpoints_;                 // guarded by mutex_
  std::vector<std::unique_ptr<TracerProvider>> providers_;  // every one made; guarded by mutex_
  std::atomic<const TracerProvider*> active_{nullptr};
};

}  // namespace vantor::tracing
