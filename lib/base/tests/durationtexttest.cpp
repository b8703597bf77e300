/*
 * Checks the text form of nanosecond counts against a table that runs from zero to the most
 * negative 64-bit value.
 */
#include <gtest/gtest.h>

#include "lib/base/durationtext.h"

namespace vantor {
namespace {

TEST(DurationText, CompactUnits) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    std::string_view want;
  };
  // 62250000000 ns is 62.25 s, hence 1m2.25s. The last row's magnitude, 2^63, does not fit in a
  // signed 64-bit integer.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {812000, "812\xC2\xB5s"},
      {1100, "1.1\xC2\xB5s"},
      {1500000, "1.5ms"},
      {1000001, "1.000001ms"},
      {2500000000, "2.5s"},
      {62250000000, "1m2.25s"},
      {3600000000000 * 3, "3h0m0s"},
      {3661000000001, "1h1m1.000000001s"},
      {-1500000, "-1.5ms"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace vantor
