#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/httpserver/shedder.h"
#include "lib/httpserver/shedding.h"
#include "lib/httpserver/sheddingstat.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::httpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLogs;
using testsupport::LinesWith;

// A shedder on a hand-moved clock with a settable CPU figure.
struct ShedderRig {
  std::atomic<std::int64_t> cpu{0};
  std::atomic<SteadyClock::rep> now{SteadyClock::time_point(1h).time_since_epoch().count()};
  AdaptiveShedder shedder{Options()};

  AdaptiveShedderOptions Options() {
    AdaptiveShedderOptions options;
    options.cpu_threshold = 800;
    options.cpu = [this] { return cpu.load(); };
    options.now = [this] { return SteadyClock::time_point(SteadyClock::duration(now.load())); };
    return options;
  }
  void Advance(std::chrono::nanoseconds span) {
    now += std::chrono::duration_cast<SteadyClock::duration>(span).count();
  }

  // For `buckets` buckets of 100 ms: `per_bucket` requests that each take `rt`.
  void Serve(int buckets, int per_bucket, std::chrono::milliseconds rt) {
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

  rig.cpu = 800;
  std::string logs = CaptureLogs([&] { EXPECT_FALSE(rig.shedder.Allow().ok()); });
  auto lines =
      LinesWith(logs, "dropreq, cpu: 800, maxPass: 5, minRt: 10.00, hot: false, flying: 10, avgFlying: ");
  ASSERT_EQ(lines.size(), 1u) << logs;
  EXPECT_NE(lines[0].find("\terror\t"), std::string::npos);
  EXPECT_NE(lines[0].find("sheddertest.cpp:"), std::string::npos) << "the caller's position: " << lines[0];

  // Hot for one second after a rejection, even with the CPU figure back down.
  rig.cpu = 0;
  rig.Advance(500ms);
  logs = CaptureLogs([&] { EXPECT_FALSE(rig.shedder.Allow().ok()); });
  EXPECT_EQ(LinesWith(logs, "hot: true").size(), 1u) << logs;
  rig.Advance(1001ms);
  EXPECT_TRUE(rig.shedder.Allow().ok());

  // Back within capacity: allowed even while the CPU figure is high.
  rig.cpu = 900;
  held.clear();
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
  EXPECT_EQ(figures.max_pass, 1) << "no passed request recorded";
}

TEST(MakeShedders, ThresholdAndModeDecideWhatIsBuilt) {
  EXPECT_EQ(MakeShedders(0).normal, nullptr);
  EXPECT_EQ(MakeShedders(0).priority, nullptr);

  Shedders built = MakeShedders(900);
  auto* normal = dynamic_cast<AdaptiveShedder*>(built.normal.get());
  auto* priority = dynamic_cast<AdaptiveShedder*>(built.priority.get());
  ASSERT_NE(normal, nullptr);
  ASSERT_NE(priority, nullptr);
  EXPECT_EQ(normal->Threshold(), 900);
  EXPECT_EQ(priority->Threshold(), 950);

  SetSheddingEnabled(false);
  Shedders off = MakeShedders(900);
  SetSheddingEnabled(true);
  EXPECT_NE(dynamic_cast<AcceptAllShedder*>(off.normal.get()), nullptr);
  EXPECT_NE(dynamic_cast<AcceptAllShedder*>(off.priority.get()), nullptr);
}

TEST(SheddingStat, ReportsAndResetsEveryInterval) {
  std::string logs = CaptureLogs([] {
    SheddingStat stat("api", 100ms, [] { return std::int64_t{7}; });
    stat.IncrementTotal();
    stat.IncrementTotal();
    stat.IncrementPass();
    std::this_thread::sleep_for(150ms);
    stat.IncrementTotal();
    stat.IncrementDrop();
    std::this_thread::sleep_for(100ms);
  });
  auto lines = LinesWith(logs, "(api) shedding_stat");
  ASSERT_GE(lines.size(), 2u) << logs;
  EXPECT_NE(lines[0].find("\tstat\t"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("(api) shedding_stat [1m], cpu: 7, total: 2, pass: 1, drop: 0")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("(api) shedding_stat_drop [1m], cpu: 7, total: 1, pass: 0, drop: 1"))
      << lines[1];
}

}  // namespace
}  // namespace vantor::httpserver
