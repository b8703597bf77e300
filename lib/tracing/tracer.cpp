/*
 * Starts and ends spans and sets up the provider behind them. Tracing::Start builds a resource, a
 * sampler and, for an endpoint, an exporter with its batch processor, then publishes them as a
 * TracerProvider through an atomic pointer. StartSpan gives a span its identifiers and, when it is
 * sampled and a processor exists, a record from a per-thread pool; EndAt offers that record to the
 * processor and pools what is left. Spans point to their provider without owning it, so Tracing
 * must outlive them.
 */
#include "lib/tracing/tracer.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "lib/base/print.h"
#include "lib/base/threadlocalpool.h"
#include "lib/tracing/ids.h"
#include "lib/tracing/jaegerexporter.h"
#include "lib/tracing/zipkinexporter.h"

namespace vantor::tracing {
namespace {

// Records of finished spans, kept per thread for the next span.
using RecordPool = ThreadLocalPool<std::unique_ptr<SpanRecord>, 64>;

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

Result<std::unique_ptr<SpanExporter>> MakeExporter(const telemetry::TelemetrySettings& settings,
                                                   const EnvironmentLookup& environment) {
  if (settings.Batcher == "jaeger") {
    // An unset variable comes back as null, from which no std::string may be built, hence the
    // fallback to empty text.
    const char* user = environment("OTEL_EXPORTER_JAEGER_USER");
    const char* password = environment("OTEL_EXPORTER_JAEGER_PASSWORD");
    return std::unique_ptr<SpanExporter>(std::make_unique<JaegerExporter>(
        settings.Endpoint, user != nullptr ? user : "", password != nullptr ? password : ""));
  }
  if (settings.Batcher == "zipkin") {
    auto zipkin = ZipkinExporter::Make(settings.Endpoint);
    if (!zipkin.ok()) return zipkin.error();
    return std::unique_ptr<SpanExporter>(std::move(zipkin).value());
  }
  return Error("unknown exporter: " + settings.Batcher);
}

}  // namespace

// Leaves a null provider_ behind, so the destructor of the moved-from span ends nothing and the
// span ends once.
Span::Span(Span&& other) noexcept
    : provider_(std::exchange(other.provider_, nullptr)),
      context_(std::move(other.context_)),
      record_(std::move(other.record_)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span being replaced has to end first; otherwise its record would be lost without
    // reaching the processor.
    End();
    provider_ = std::exchange(other.provider_, nullptr);
    context_ = std::move(other.context_);
    record_ = std::move(other.record_);
  }
  return *this;
}

std::int64_t Span::NowNanos() const {
  if (provider_ != nullptr) return provider_->NowNanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(RealClock().WallNow().time_since_epoch())
      .count();
}

void Span::End() noexcept {
  if (provider_ == nullptr) return;
  if (!record_) {
    provider_ = nullptr;
    return;
  }
  EndAt(provider_->NowNanos());
}

void Span::EndAt(std::int64_t end_ns) noexcept {
  if (provider_ == nullptr) return;
  // Clearing provider_ up front makes a second End, or the destructor after an explicit EndAt, do
  // nothing. A record implies a processor, because StartSpan takes one only when processor_ is
  // set.
  const TracerProvider* provider = std::exchange(provider_, nullptr);
  if (!record_) return;
  record_->end_ns = end_ns;
  // The processor takes the record and hands back a cleared one of an earlier span (or
  // none); a dropped span keeps its record.
  if (!provider->Processor()->OnEnd(record_)) record_->Clear();
  if (record_) RecordPool::Give(std::move(record_));
}

TracerProvider::TracerProvider(Sampler sampler, Resource resource,
                               std::unique_ptr<BatchSpanProcessor> processor, const Clock& clock)
    : sampler_(sampler), resource_(std::move(resource)), processor_(std::move(processor)), clock_(clock) {}

Span TracerProvider::StartSpan(const SpanContext& parent, SpanKind kind, std::string_view name) const {
  Span span;
  span.provider_ = this;
  SpanContext& context = span.context_;
  const bool child = parent.IsValid();
  context.trace_id = child ? parent.trace_id : NewTraceId();
  context.span_id = NewSpanId();
  context.trace_flags = sampler_.ShouldSample(parent, context.trace_id) ? 0x01 : 0x00;
  if (child) context.trace_state = parent.trace_state;
  if (context.Sampled() && processor_ != nullptr) {
    span.record_ = RecordPool::Take();
    if (!span.record_) span.record_ = std::make_unique<SpanRecord>();
    SpanRecord& record = *span.record_;
    record.trace_id = context.trace_id;
    record.span_id = context.span_id;
    // A root span leaves this field untouched and relies on pooled records being cleared; a stale
    // value would make the root look like a child.
    if (child) record.parent_span_id = parent.span_id;
    record.trace_flags = context.trace_flags;
    record.kind = kind;
    record.name.assign(name);
    record.start_ns = NowNanos();
  }
  return span;
}

Tracing::Tracing(TracingOptions options) : options_(std::move(options)) {}

// Members are destroyed in reverse order of declaration, so the providers and their processors go
// while options_, which the processors' error callback reads, still exists.
Tracing::~Tracing() = default;

const Clock& Tracing::Time() const noexcept {
  return options_.clock != nullptr ? *options_.clock : RealClock();
}

void Tracing::ReportError(std::string_view text) const {
  if (options_.report_error) {
    options_.report_error(text);
  } else {
    LogError(Sprintf("[otel] error: %v", text));
  }
}

void Tracing::LogError(std::string_view text, std::source_location where) const {
  logging::LogFacility& log = options_.log != nullptr ? *options_.log : logging::LogFacility::Process();
  if (log.Enabled(logging::Category::kError)) log.WriteError(text, where);
}

void Tracing::Start(const telemetry::TelemetrySettings& settings) {
  std::lock_guard lock(mutex_);
  // Only a completed set-up enters its endpoint here, so a failed one can be tried again. After
  // starts with A, B and A, the third returns at once and B stays in effect.
  if (started_endpoints_.count(settings.Endpoint) != 0) return;
  const EnvironmentLookup environment =
      options_.environment ? options_.environment : EnvironmentLookup(ProcessEnvironment);

  std::vector<std::string> problems;
  Resource resource = MakeResource(settings.Name, environment, problems);
  // Runs with mutex_ held, so a report_error callback must not call Start.
  for (const std::string& problem : problems) ReportError(problem);

  std::unique_ptr<BatchSpanProcessor> processor;
  if (!settings.Endpoint.empty()) {
    auto exporter =
        options_.make_exporter ? options_.make_exporter(settings) : MakeExporter(settings, environment);
    if (!exporter.ok()) {
      LogError(exporter.error().message());
      return;
    }
    processor = std::make_unique<BatchSpanProcessor>(
        std::move(exporter).value(), resource, options_.batch,
        [this](std::string_view text) { ReportError(text); }, Time());
  }
  auto provider = std::make_unique<TracerProvider>(Sampler(settings.Sampler), std::move(resource),
                                                   std::move(processor), Time());
  // Pairs with the acquire load in Provider(): a thread that sees the pointer also sees the
  // finished provider.
  active_.store(provider.get(), std::memory_order_release);
  // Earlier providers are kept too, since running spans may still point to them.
  providers_.push_back(std::move(provider));
  started_endpoints_.insert(settings.Endpoint);
}

}  // namespace vantor::tracing
