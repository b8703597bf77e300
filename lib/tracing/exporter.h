// Where finished spans go: one batch at a time, from the batch processor's thread.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "lib/base/error.h"
#include "lib/tracing/resource.h"
#include "lib/tracing/spanrecord.h"

namespace vantor::tracing {

// Finished spans handed over together.
using SpanBatch = std::span<const std::unique_ptr<SpanRecord>>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `spans`, all made under `resource`, and returns the failure, if any; the
  // batch is not tried again. Must return within `timeout`.
  virtual Error Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) = 0;
};

}  // namespace vantor::tracing
