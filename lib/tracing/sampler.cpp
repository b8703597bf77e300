/*
 * Reduces the fraction once, at construction, to a mode and an integer bound, so that each later
 * decision needs no floating point; a valid parent settles the matter before the ratio is looked
 * at.
 */
#include "lib/tracing/sampler.h"

#include <cmath>

namespace vantor::tracing {

Sampler::Sampler(double fraction) noexcept {
  // NaN compares false with everything, so without its own test it would reach the conversion to
  // an integer, which is undefined for it.
  if (std::isnan(fraction) || fraction <= 0) {
    mode_ = Mode::kNone;
  } else if (fraction >= 1) {
    mode_ = Mode::kAll;
  } else {
    mode_ = Mode::kRatio;
    // 2^63 is exact in a double, and so is the product's conversion for fraction < 1.
    bound_ = static_cast<std::uint64_t>(fraction * 9223372036854775808.0);
  }
}

bool Sampler::SampleNewTrace(const std::array<std::uint8_t, 16>& trace_id) const noexcept {
  switch (mode_) {
    case Mode::kNone:
      return false;
    case Mode::kAll:
      return true;
    case Mode::kRatio:
      break;
  }
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = x << 8 | trace_id[static_cast<std::size_t>(i)];
  // The shift leaves 63 bits, the scale of bound_: a fraction of 0.5 gives 2^62, so ids whose
  // first byte is below 0x80 are sampled.
  return (x >> 1) < bound_;
}

bool Sampler::ShouldSample(const SpanContext& parent,
                           const std::array<std::uint8_t, 16>& trace_id) const noexcept {
  if (parent.IsValid()) return parent.Sampled();
  return SampleNewTrace(trace_id);
}

}  // namespace vantor::tracing
