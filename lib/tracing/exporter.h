// Where finished spans go, from the batch processor's thread.
//
// The processor hands spans over one at a time as it takes them from its queue (Add),
// then sends what it added as one batch (Send). An exporter that encodes each span as it
// is added lets the processor clear and hand back the span's record at once, so records
// spend little time away from the event loops that fill them.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/tracing/resource.h"
#include "lib/tracing/spanrecord.h"

namespace vantor::tracing {

// Finished spans handed over together.
using SpanBatch = std::span<const std::unique_ptr<SpanRecord>>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;

  // Adds `span`, made under `resource`, to the batch being built; the record may be
  // cleared and reused as soon as this returns. When it throws, the batch is as it was
  // before the call. By default a copy of the span is kept for Export.
  virtual void Add(const SpanRecord& span, const Resource& resource);
  // Sends the spans added since the last Send as one batch and returns the failure, if
  // any; the batch is not tried again and the next Add starts a new one. Must return
  // within `timeout`. By default the kept copies go to Export.
  virtual Error Send(const Resource& resource, std::chrono::milliseconds timeout);

  // Sends `spans`, all made under `resource`, as one batch and returns the failure, if
  // any. Must return within `timeout`.
  virtual Error Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) = 0;

 private:
  std::vector<std::unique_ptr<SpanRecord>> added_;  // the default Add's copies
};

}  // namespace vantor::tracing
