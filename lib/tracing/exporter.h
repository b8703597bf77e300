// Where finished spans go: one batch at a time, from the batch processor's thread.
#pragma once

#include <chrono>
#include <span>

#include "lib/base/error.h"
#include "lib/tracing/resource.h"
#include "lib/tracing/spanrecord.h"

namespace vantor::tracing {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `spans`, all made under `resource`, and returns the failure, if any; the
  // batch is not tried again. Must return by `deadline`.
  virtual Error Export(std::span<const SpanRecord> spans, const Resource& resource,
                       std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace vantor::tracing
