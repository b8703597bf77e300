#include <gtest/gtest.h>

#include <array>

#include "lib/rpcclient/p2c.h"

namespace vantor::rpcclient {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(P2cTest, LoadGrowsWithLatencyAndCallsInFlight) {
  LoadStats stats;
  EXPECT_EQ(stats.Load(), LoadStats::kPenalty);  // nothing measured yet

  stats.OnPick(1 * kMs);
  stats.OnDone(2 * kMs, 1 * kMs, true);
  const std::int64_t idle = stats.Load();
  EXPECT_EQ(idle, 1000);  // sqrt(1e6 + 1), no call in flight

  stats.OnPick(3 * kMs);
  EXPECT_EQ(stats.Load(), 2 * idle);
  EXPECT_EQ(stats.InFlight(), 1);
  stats.OnDone(4 * kMs, 1 * kMs, true);

  EXPECT_EQ(stats.TakeRequests(), 2);
  EXPECT_EQ(stats.TakeRequests(), 0);
}

TEST(P2cTest, RecentFailuresMakeAConnectionUnhealthy) {
  LoadStats stats;
  EXPECT_TRUE(stats.Healthy());
  std::int64_t now = 0;
  for (int i = 0; i < 5; ++i) {
    now += 20'000 * kMs;  // far apart, so each outcome weighs much
    stats.OnPick(now);
    stats.OnDone(now, kMs, false);
  }
  EXPECT_FALSE(stats.Healthy());
  for (int i = 0; i < 5; ++i) {
    now += 20'000 * kMs;
    stats.OnPick(now);
    stats.OnDone(now, kMs, true);
  }
  EXPECT_TRUE(stats.Healthy());
}

// Two connections, the first one faster; both picked a moment ago.
struct Pair {
  std::array<LoadStats, 2> stats;
  Pair() {
    stats[0].OnPick(1);
    stats[0].OnDone(2, 1 * kMs, true);
    stats[1].OnPick(1);
    stats[1].OnDone(2, 9 * kMs, true);
  }
  std::size_t Pick(std::int64_t now, std::mt19937_64& random) {
    return PickTwoChoices(
        2, [this](std::size_t i) -> LoadStats& { return stats[i]; }, now, random);
  }
};

TEST(P2cTest, LowerLoadWinsUnlessTheOtherWasNotPickedForASecond) {
  std::mt19937_64 random(1);
  Pair pair;
  std::int64_t now = 10 * kMs;
  for (int i = 0; i < 50; ++i) {
    const std::size_t chosen = pair.Pick(now, random);
    EXPECT_EQ(chosen, 0u);
    pair.stats[chosen].OnDone(now, 1 * kMs, true);
    now += kMs;
  }
  // The slow one has not been picked for more than a second: it wins once, then the
  // faster one again.
  now += 1001 * kMs;
  pair.stats[0].OnPick(now - kMs);
  pair.stats[0].OnDone(now - kMs, 1 * kMs, true);
  EXPECT_EQ(pair.Pick(now, random), 1u);
  EXPECT_EQ(pair.Pick(now + kMs, random), 0u);
}

TEST(P2cTest, SingleConnectionIsAlwaysUsed) {
  std::mt19937_64 random(2);
  LoadStats only;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(PickTwoChoices(
                  1, [&](std::size_t) -> LoadStats& { return only; }, i* kMs, random),
              0u);
  EXPECT_EQ(only.InFlight(), 3);
}

}  // namespace
}  // namespace vantor::rpcclient
