#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "lib/tracing/sampler.h"

namespace vantor::tracing {
namespace {

// A trace id whose first 8 bytes are `high` (big-endian) and whose other bytes are not
// looked at (set to ff to show it).
std::array<std::uint8_t, 16> TraceIdWithHigh(std::uint64_t high) {
  std::array<std::uint8_t, 16> id;
  id.fill(0xff);
  for (int i = 7; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high & 0xff);
    high >>= 8;
  }
  return id;
}

TEST(Sampler, NewTracesAreSampledBelowTheFractionOf2To63) {
  constexpr std::uint64_t k2To62 = std::uint64_t{1} << 62;
  struct Case {
    double fraction;
    std::uint64_t high;  // the first 8 bytes of the trace id
    bool sampled;
  };
  const Case cases[] = {
      // 0.5 * 2^63 = 2^62: sampled while (high >> 1) < 2^62, that is high < 2^63.
      {0.5, 0, true},
      {0.5, 2 * k2To62 - 1, true},
      {0.5, 2 * k2To62, false},
      {0.5, std::numeric_limits<std::uint64_t>::max(), false},
      // The lowest bit is shifted away: 2^63 - 1 and 2^63 - 2 read the same.
      {0.5, 2 * k2To62 - 2, true},
      // 0.25 * 2^63 = 2^61.
      {0.25, (std::uint64_t{1} << 62) - 1, true},
      {0.25, std::uint64_t{1} << 62, false},
      // A tiny fraction: bound 1, so only (high >> 1) == 0.
      {1.0 / 9223372036854775808.0, 1, true},
      {1.0 / 9223372036854775808.0, 2, false},
      {1, std::numeric_limits<std::uint64_t>::max(), true},
      {7.5, std::numeric_limits<std::uint64_t>::max(), true},
      {0, 0, false},
      {-1, 0, false},
      {std::nan(""), 0, false},
      {0.999999, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const Case& c : cases) {
    Sampler sampler(c.fraction);
    EXPECT_EQ(sampler.SampleNewTrace(TraceIdWithHigh(c.high)), c.sampled) << c.fraction << " " << c.high;
    EXPECT_EQ(sampler.ShouldSample(SpanContext(), TraceIdWithHigh(c.high)), c.sampled) << "no parent";
  }
}

TEST(Sampler, AChildFollowsItsParent) {
  SpanContext parent;
  parent.trace_id[0] = 1;
  parent.span_id[0] = 1;
  const auto id = TraceIdWithHigh(0);
  for (double fraction : {0.0, 0.5, 1.0}) {
    parent.trace_flags = 1;
    EXPECT_TRUE(Sampler(fraction).ShouldSample(parent, id)) << fraction;
    parent.trace_flags = 0;
    EXPECT_FALSE(Sampler(fraction).ShouldSample(parent, id)) << fraction;
  }
}

}  // namespace
}  // namespace vantor::tracing
