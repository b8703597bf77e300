// Export to a Jaeger collector: each batch is posted to the collector's HTTP endpoint as
// one Thrift-encoded batch (binary protocol, "application/x-thrift"). Spans are encoded
// as they are added, into one buffer kept from one batch to the next.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "lib/telemetry/httppost.h"
#include "lib/tracing/exporter.h"

namespace vantor::tracing {

class JaegerBatchEncoder;

class JaegerExporter final : public SpanExporter {
 public:
  // `endpoint` is the collector's full URL. With `user` and `password` both set, posts
  // carry basic authentication.
  JaegerExporter(std::string endpoint, std::string user, std::string password);
  ~JaegerExporter() override;
  void Add(const SpanRecord& span, const Resource& resource) override;
  Error Send(const Resource& resource, std::chrono::milliseconds timeout) override;
  Error Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) override;

 private:
  const std::string endpoint_;
  const std::string user_;
  const std::string password_;
  std::unique_ptr<JaegerBatchEncoder> encoder_;  // its buffer is kept from one export to the next
  telemetry::HttpClient client_;                 // keeps its connection to the collector
};

// The Thrift binary encoding of one batch (the Batch of jaeger.thrift, written byte by
// byte): the process (service name and the other
// resource attributes as tags) and the spans. A span's tags are its attributes, then
// "otel.library.name", "span.kind" and, when it has a status, "otel.status_code"
// ("OK" or "ERROR"), "otel.status_description" and "error" = true; each event is a log
// whose fields are "event" (the name) and the event's attributes. Times are in
// microseconds.
std::string EncodeJaegerBatch(SpanBatch spans, const Resource& resource);

}  // namespace vantor::tracing
