/*
 * Checks when the adaptive load shedder turns requests away, which shedders a CPU threshold and a
 * mode produce, and what the periodic shedding counters report. Time and CPU figures come from the
 * tests themselves, through a manual clock and a lambda, so windows fill and cool-off periods pass
 * without real waiting. The shedder tests build up a history of finished requests, then vary CPU
 * load and requests in flight and read the figures or the log. The counter test has to see one
 * report before it counts for the next interval.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/manualclock.h"
#include "lib/httpserver/shedder.h"
#include "lib/httpserver/sheddingstat.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::httpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedOutput;
using testsupport::CaptureLogs;
using testsupport::LinesWith;

// A shedder on a hand-moved clock with a settable CPU figure.
struct ShedderRig {
  std::atomic<std::int64_t> cpu{0};
  ManualClock clock;
  // Must stay below cpu and clock: members are built in this order and destroyed in reverse, and
  // the options refer to both.
  AdaptiveShedder shedder{Options()};

  AdaptiveShedderOptions Options() {
    AdaptiveShedderOptions options;
    options.cpu_threshold = 800;
    options.cpu = [this] { return cpu.load(); };
    options.clock = &clock;
    return options;
  }
  void Advance(std::chrono::nanoseconds span) { clock.Advance(span); }

  // For `buckets` buckets of 100 ms: `per_bucket` requests that each take `rt`.
  void Serve(int buckets, int per_bucket, std::chrono::milliseconds rt) {
    // Requests run one after another, so per_bucket * rt may not exceed 100 ms. With 5 requests of
    // 10 ms, 50 ms go by serving and the last advance adds the other 50.
    for (int b = 0; b < buckets; ++b) {
      for (int i = 0; i < per_bucket; ++i) {
        auto promise = shedder.Allow();
        ASSERT_TRUE(promise.ok());
        Advance(rt);
        std::move(promise).value().Pass();
      }
      Advance(100ms - per_bucket * rt);
    }
  }
};

TEST(AdaptiveShedder, CarryingCapacityComesFromBestThroughputAndLowestResponseTime) {
  ShedderRig rig;
  rig.Serve(10, 5, 10ms);  // 5 per 100 ms bucket, 10 ms each
  ShedderFigures figures = rig.shedder.Figures();
  EXPECT_EQ(figures.max_pass, 5);
  EXPECT_DOUBLE_EQ(figures.min_rt_ms, 10.0);
  EXPECT_EQ(figures.max_flight, 1) << "5 per bucket x 10 buckets per second x 0.01 s, at least 1";
  EXPECT_EQ(figures.flying, 0);
}

TEST(AdaptiveShedder, RejectsOnlyWhileOverloadedAndCarryingMore) {
  ShedderRig rig;
  rig.Serve(10, 5, 10ms);
  // Ten requests stay in flight while a steady stream finishes: the average climbs.
  std::vector<ShedderPromise> held;
  for (int i = 0; i < 10; ++i) held.push_back(std::move(rig.shedder.Allow()).value());
  rig.Serve(10, 5, 10ms);
  ASSERT_GT(rig.shedder.Figures().avg_flying, 5.0);

  // CPU below the threshold: never overloaded, whatever is in flight.
  EXPECT_TRUE(rig.shedder.Allow().ok());

  // A figure equal to the threshold already counts as overloaded.
  rig.cpu = 800;
  // Starts true so that the check below fails if the lambda never ran.
  bool allowed = true;
  std::string logs = CaptureLogs([&] { allowed = rig.shedder.Allow().ok(); });
  EXPECT_FALSE(allowed);
  auto lines =
      LinesWith(logs, "dropreq, cpu: 800, maxPass: 5, minRt: 10.00, hot: false, flying: 10, avgFlying: ");
  ASSERT_EQ(lines.size(), 1u) << logs;
  EXPECT_NE(lines[0].find("\terror\t"), std::string::npos);
  EXPECT_NE(lines[0].find("sheddertest.cpp:"), std::string::npos) << "the caller's position: " << lines[0];

  // Hot for one second after a rejection, even with the CPU figure back down.
  rig.cpu = 0;
  rig.Advance(500ms);
  logs = CaptureLogs([&] { allowed = rig.shedder.Allow().ok(); });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(LinesWith(logs, "hot: true").size(), 1u) << logs;
  // More than a second after both rejections, the later of which was 1001 ms ago.
  rig.Advance(1001ms);
  EXPECT_TRUE(rig.shedder.Allow().ok());

  // Back within capacity: allowed even while the CPU figure is high.
  rig.cpu = 900;
  held.clear();
  // Serve asserts each Allow, so acceptance under high CPU is checked from the first request after
  // the release, not just by the last line.
  rig.Serve(30, 5, 10ms);
  EXPECT_TRUE(rig.shedder.Allow().ok());
}

TEST(AdaptiveShedder, FailedRequestsLeaveTheWindowAlone) {
  ShedderRig rig;
  for (int i = 0; i < 20; ++i) {
    auto promise = std::move(rig.shedder.Allow()).value();
    rig.Advance(5ms);
    promise.Fail();
  }
  rig.Advance(200ms);
  ShedderFigures figures = rig.shedder.Figures();
  EXPECT_EQ(figures.flying, 0);
  // The 20 failures span 100 ms; counted as passes they would lift this figure above 1, its value
  // when nothing has passed.
  EXPECT_EQ(figures.max_pass, 1) << "no passed request recorded";
}

TEST(MakeShedders, ThresholdAndModeDecideWhatIsBuilt) {
  EXPECT_EQ(MakeShedders(0, true, {}).normal, nullptr);
  EXPECT_EQ(MakeShedders(0, true, {}).priority, nullptr);

  ManualClock clock;
  Shedders built = MakeShedders(
      900, true, [] { return std::int64_t{950}; }, &clock);
  auto* normal = dynamic_cast<AdaptiveShedder*>(built.normal.get());
  auto* priority = dynamic_cast<AdaptiveShedder*>(built.priority.get());
  ASSERT_NE(normal, nullptr);
  ASSERT_NE(priority, nullptr);
  EXPECT_EQ(normal->Threshold(), 900);
  EXPECT_EQ(priority->Threshold(), 950);
  EXPECT_EQ(normal->Figures().cpu, 950) << "they read the CPU figure they are given";

  Shedders off = MakeShedders(900, false, {});
  EXPECT_NE(dynamic_cast<AcceptAllShedder*>(off.normal.get()), nullptr);
  EXPECT_NE(dynamic_cast<AcceptAllShedder*>(off.priority.get()), nullptr);
}

TEST(SheddingStat, ReportsAndResetsEveryIntervalOnceStarted) {
  ManualClock clock;
  std::string logs;
  bool reported = false;
  {
    CapturedOutput output;
    SheddingStat stat(
        "api", 1min, [] { return std::int64_t{7}; }, clock);
    stat.IncrementTotal();
    stat.IncrementTotal();
    stat.IncrementPass();
    clock.Advance(1min);  // not started yet: no report, the counts stay
    stat.Start();
    stat.Start();  // a second start changes nothing
    clock.Advance(1min);
    // The second interval's counts may only be added once the first report has taken its own, and
    // the clock must not move before the reporter waits on it again.
    reported = output.WaitFor("(api) shedding_stat [1m]") && clock.AwaitBlockingWait();
    stat.IncrementTotal();
    stat.IncrementDrop();
    clock.Advance(1min);
    reported = reported && output.WaitFor("(api) shedding_stat_drop [1m]");
    logs = output.Finish();
  }
  ASSERT_TRUE(reported) << logs;
  // The text also matches shedding_stat_drop. Exactly two lines rule out a report before Start and
  // doubled reports from the second Start.
  auto lines = LinesWith(logs, "(api) shedding_stat");
  ASSERT_EQ(lines.size(), 2u) << logs;
  EXPECT_NE(lines[0].find("\tstat\t"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("(api) shedding_stat [1m], cpu: 7, total: 2, pass: 1, drop: 0")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("(api) shedding_stat_drop [1m], cpu: 7, total: 1, pass: 0, drop: 1"))
      << lines[1];
}

}  // namespace
}  // namespace vantor::httpserver
