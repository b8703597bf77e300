// Export to a Zipkin collector: each batch is posted as a JSON list of spans in the
// collector's version 2 format ("application/json"). Spans are encoded as they are added,
// into one buffer kept from one batch to the next.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/telemetry/httppost.h"
#include "lib/tracing/exporter.h"

namespace vantor::tracing {

class ZipkinExporter final : public SpanExporter {
 public:
  // Fails when `endpoint` is not an absolute URL with a scheme and a host.
  static Result<std::unique_ptr<ZipkinExporter>> Make(std::string endpoint);

  void Add(const SpanRecord& span, const Resource& resource) override;
  Error Send(const Resource& resource, std::chrono::milliseconds timeout) override;
  Error Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) override;

 private:
  explicit ZipkinExporter(std::string endpoint);
  const std::string endpoint_;
  std::string body_;              // the open batch; its storage kept from one export to the next
  std::size_t added_ = 0;         // spans in body_
  telemetry::HttpClient client_;  // keeps its connection to the collector
};

// The JSON list of `spans`: per span "traceId", "parentId" (when it has a parent), "id",
// "kind" ("SERVER", "CLIENT"), "name", "timestamp" and "duration" in microseconds,
// "localEndpoint" with the service name, "remoteEndpoint" of a client span from its
// "net.peer.ip" and "net.peer.port", "annotations" for the events (the event's name, or
// the name and its attributes as "<name>: {json}"), and "tags": the attributes as text,
// "otel.library.name", and for a span with a status "otel.status_code" ("OK", "ERROR")
// and, for an error, "error" with the status message.
std::string EncodeZipkinSpans(SpanBatch spans, const Resource& resource);
// The same, appended to `out`.
void AppendZipkinSpans(std::string& out, SpanBatch spans, const Resource& resource);
// One span of the list, appended to `out`.
void AppendZipkinSpan(std::string& out, const SpanRecord& span, const Resource& resource);

// Empty when `url` is absolute: a scheme, "://" and a host.
Error CheckAbsoluteUrl(std::string_view url);

}  // namespace vantor::tracing
