// The sampler: parent-based, with a trace-id ratio for new traces.
//
// A span whose parent is sampled is sampled; one whose parent is not, is not. A span
// that starts a new trace is sampled when the first 8 bytes of its trace id, read as a
// big-endian number and shifted right by one bit, are below fraction * 2^63. A fraction
// of 1 or more samples every new trace, 0 or less (or not a number) none.
#pragma once

#include <cstdint>

#include "lib/base/context.h"

namespace vantor::tracing {

class Sampler final {
 public:
  explicit Sampler(double fraction) noexcept;

  // Whether a span with trace id `trace_id` and parent `parent` (not valid: no parent)
  // is sampled.
  bool ShouldSample(const SpanContext& parent, const std::array<std::uint8_t, 16>& trace_id) const noexcept;

  // The root decision alone: the trace-id ratio.
  bool SampleNewTrace(const std::array<std::uint8_t, 16>& trace_id) const noexcept;

 private:
  enum class Mode : std::uint8_t { kNone, kAll, kRatio };
  Mode mode_;
  std::uint64_t bound_ = 0;  // fraction * 2^63 in ratio mode
};

}  // namespace vantor::tracing
