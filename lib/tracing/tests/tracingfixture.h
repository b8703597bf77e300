// A Tracing set up with an exporter that keeps copies of the spans it is given, for the
// tests of spans, the HTTP stage and the client tracer.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/base/manualclock.h"
#include "lib/tracing/tracer.h"

namespace vantor::tracing::testing {

// What an exported span held, in plain values.
struct SeenSpan {
  SpanRecord record;
  // (key, value as text) of the attributes, in order.
  std::vector<std::pair<std::string, std::string>> attributes;
  // Per event: its name and (key, value as text) of its attributes.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;

  std::string Attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return v;
    return "<none>";
  }
  std::vector<std::string> AttributeKeys() const {
    std::vector<std::string> keys;
    for (const auto& entry : attributes) keys.push_back(entry.first);
    return keys;
  }
};

inline std::string ValueText(const SpanRecord& record, const Attribute& a) {
  return a.type == Attribute::Type::kInt ? std::to_string(a.IntValue()) : std::string(record.TextOf(a));
}

class KeepingExporter final : public SpanExporter {
 public:
  Error Export(SpanBatch spans, const Resource&, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    for (const auto& pointer : spans) {
      const SpanRecord& record = *pointer;
      SeenSpan seen;
      seen.record = record;
      for (const Attribute& a : record.attributes)
        seen.attributes.emplace_back(a.Key(), ValueText(record, a));
      for (const SpanEvent& e : record.events) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (auto a = record.EventAttributesBegin(e); a != record.EventAttributesEnd(e); ++a) {
          fields.emplace_back(a->Key(), ValueText(record, *a));
        }
        seen.events.emplace_back(e.name, std::move(fields));
      }
      spans_.push_back(std::move(seen));
    }
    return Error();
  }
  std::vector<SeenSpan> Spans() {
    std::lock_guard lock(mutex_);
    return spans_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenSpan> spans_;
};

// Tracing on with `sampler`, exporting to a KeepingExporter (or not exporting at all).
class TracingFixture {
 public:
  explicit TracingFixture(double sampler = 1.0, bool export_spans = true) {
    TracingOptions options;
    options.environment = [](const char*) -> const char* { return nullptr; };
    options.clock = &clock_;
    options.make_exporter =
        [this](const telemetry::TelemetrySettings&) -> Result<std::unique_ptr<SpanExporter>> {
      auto exporter = std::make_unique<KeepingExporter>();
      exporter_ = exporter.get();
      return std::unique_ptr<SpanExporter>(std::move(exporter));
    };
    tracing_ = std::make_unique<Tracing>(std::move(options));
    telemetry::TelemetrySettings settings;
    settings.Name = "svc";
    settings.Sampler = sampler;
    settings.Batcher = "jaeger";
    settings.Endpoint = export_spans ? "http://collector.test/api/traces" : "";
    tracing_->Start(settings);
  }

  Tracing& Get() { return *tracing_; }
  // Span times stand still until moved.
  ManualClock& Clock() { return clock_; }
  const TracerProvider& Provider() { return *tracing_->Provider(); }

  // The spans exported so far (after a flush of the queue).
  std::vector<SeenSpan> Exported() {
    if (exporter_ == nullptr) return {};
    tracing_->Provider()->Processor()->Flush();
    return exporter_->Spans();
  }

 private:
  ManualClock clock_;
  KeepingExporter* exporter_ = nullptr;
  std::unique_ptr<Tracing> tracing_;
};

}  // namespace vantor::tracing::testing
