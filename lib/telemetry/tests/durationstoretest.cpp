#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "lib/telemetry/durationstore.h"

namespace vantor::telemetry {
namespace {

// Every rank of `values` against a sorted copy, compared bit for bit.
void ExpectRanksOf(const std::vector<float>& values) {
  DurationStore store;
  for (float v : values) store.Add(v);
  ASSERT_EQ(store.size(), values.size());
  std::vector<float> sorted = values;
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  for (std::size_t k = 1; k <= sorted.size(); ++k) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(store.KthLargest(k)), std::bit_cast<std::uint32_t>(sorted[k - 1]))
        << "k = " << k;
  }
}

TEST(DurationStore, EveryRankIsTheValueAdded) {
  std::mt19937 random(5);
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  std::vector<Case> cases;
  cases.push_back({"one value", {12'700'000.0f}});
  cases.push_back({"ties", {3.0f, 1.0f, 3.0f, 2.0f, 3.0f, 1.0f}});
  // Neighbours across bucket and group boundaries of the key, zeros of both signs,
  // negative values, the extremes and the smallest subnormal.
  cases.push_back({"edges",
                   {std::bit_cast<float>(0x4b7fffffu), std::bit_cast<float>(0x4b800000u),
                    std::bit_cast<float>(0x4b80ffffu), std::bit_cast<float>(0x4b810000u), 0.0f, -0.0f, -1.0f,
                    -1e9f, std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                    std::numeric_limits<float>::denorm_min()}});
  {
    // Integer nanoseconds from 1 µs to 5 s, spread over magnitudes as request times are.
    std::vector<float> spread;
    std::uniform_real_distribution<double> exponent(3, 9.7);
    for (int i = 0; i < 20'000; ++i)
      spread.push_back(static_cast<float>(std::llround(std::pow(10.0, exponent(random)))));
    cases.push_back({"spread", std::move(spread)});
  }
  {
    // Thousands of values in one bucket: many blocks chained, selected within the bucket.
    std::vector<float> crowded;
    std::uniform_int_distribution<std::uint32_t> low(0, 0xffff);
    for (int i = 0; i < 5'000; ++i) crowded.push_back(std::bit_cast<float>(0x49000000u | low(random)));
    cases.push_back({"one crowded bucket", std::move(crowded)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRanksOf(c.values);
  }
}

TEST(DurationStore, ManyChunksMovesAndClear) {
  // More values than one chunk holds, with the largest and the smallest added last.
  DurationStore store;
  const std::size_t n = 1'200'000;
  for (std::size_t i = 0; i < n - 2; ++i) store.Add(static_cast<float>(1'000'000 + i % 1'000'003));
  store.Add(1e10f);
  store.Add(1.0f);
  EXPECT_EQ(store.KthLargest(1), 1e10f);
  EXPECT_EQ(store.KthLargest(n), 1.0f);
  EXPECT_EQ(store.KthLargest(0), 0.0f);
  EXPECT_EQ(store.KthLargest(n + 1), 0.0f);

  DurationStore moved(std::move(store));
  EXPECT_EQ(store.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from store is empty
  EXPECT_EQ(store.KthLargest(1), 0.0f);
  ASSERT_EQ(moved.size(), n);
  EXPECT_EQ(moved.KthLargest(2), 2'000'002.0f);

  store.Add(7.0f);  // a moved-from store takes values again
  moved = std::move(store);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.KthLargest(1), 7.0f);
  moved.Clear();
  EXPECT_TRUE(moved.empty());
  moved.Add(8.0f);
  EXPECT_EQ(moved.KthLargest(1), 8.0f);
}

}  // namespace
}  // namespace vantor::telemetry
