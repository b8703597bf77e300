/*
 * Default batching: spans are copied as added, then exported together.
 */
#include "lib/tracing/exporter.h"

#include <utility>

namespace vantor::tracing {

void SpanExporter::Add(const SpanRecord& span, const Resource&) {
  added_.push_back(std::make_unique<SpanRecord>(span));
}

Error SpanExporter::Send(const Resource& resource, std::chrono::milliseconds timeout) {
  // Moved out before Export runs, so even a throw leaves nothing behind.
  std::vector<std::unique_ptr<SpanRecord>> batch = std::move(added_);
  added_.clear();
  return Export(SpanBatch(batch.data(), batch.size()), resource, timeout);
}

}  // namespace vantor::tracing
