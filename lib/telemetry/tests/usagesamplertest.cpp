/*
 * Checks the CPU figure's arithmetic, the sampler's schedule, the text of the usage line and the
 * meter on the real process. The schedule test moves a manual clock from the test thread while the
 * sampler updates on its own thread, so each step waits for the sampler to catch up before time
 * moves again. The meter test runs on real time and real load, so it checks bounds instead of
 * exact values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "lib/base/manualclock.h"
#include "lib/base/procstat.h"
#include "lib/telemetry/usagesampler.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::telemetry {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedOutput;
using testsupport::LinesWith;

// Waits (up to a generous bound of real time) until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(UsageSampler, FigureIsAMovingAverageOfTheSamples) {
  EXPECT_EQ(NextCpuFigure(0, 1000), 50);
  EXPECT_EQ(NextCpuFigure(50, 1000), 97);  // 47.5 + 50, truncated
  EXPECT_EQ(NextCpuFigure(1000, 0), 950);
  // 19 × 0.95 is 18.05, so truncation lets the figure keep falling when the samples are 0.
  EXPECT_EQ(NextCpuFigure(19, 0), 18);
}

TEST(UsageSampler, UpdatesEveryIntervalAndWritesTheUsageLineEveryMinute) {
  ManualClock clock;
  std::atomic<int> samples{0};
  UsageSamplerOptions options;
  options.update_interval = 250ms;
  options.line_interval = 1min;
  options.clock = &clock;
  options.sample = [&] {
    ++samples;
    return std::int64_t{1000};
  };
  bool sampled = true;
  std::int64_t figure = 0;
  bool lined = false;
  std::string logs;
  {
    // Made before the sampler, so it is destroyed after it.
    CapturedOutput output;
    UsageSampler sampler(options);
    for (int i = 1; i <= 20 && sampled; ++i) {
      clock.Advance(250ms);
      // The count rises before the figure is stored, so the count alone does not show that the
      // update has finished.
      sampled = WaitFor([&] { return samples.load() == i; }) && clock.AwaitBlockingWait();
    }
    // Twenty samples of 1000 from 0, each moving the figure 5% of the way.
    figure = sampler.Figure();
    // The twenty steps took 5s, so this reaches the one-minute mark. An update stores its figure
    // before writing the line: one more sample takes 636 to 654, which still matches "CPU: 6".
    clock.Advance(1min - 5s);
    lined = output.WaitFor("CPU: 6");
    logs = output.Finish();
  }
  ASSERT_TRUE(sampled) << samples.load();
  EXPECT_EQ(figure, 636);
  ASSERT_TRUE(lined) << logs;
  auto lines = LinesWith(logs, "CPU: ");
  ASSERT_EQ(lines.size(), 1u) << logs;
  EXPECT_NE(lines[0].find("CPU: 6"), std::string::npos) << "the figure after the minute's last update";
  EXPECT_NE(lines[0].find("\tstat\t"), std::string::npos);
  EXPECT_NE(lines[0].find("m, MEMORY: Alloc="), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("Mi, NumGC=0")) << lines[0];
}

TEST(UsageSampler, LineFormat) {
  EXPECT_EQ(UsageLine(123, 3 * 1024 * 1024 / 2, 10 * 1024 * 1024, 64 * 1024 * 1024),
            "CPU: 123m, MEMORY: Alloc=1.5Mi, TotalAlloc=10.0Mi, Sys=64.0Mi, NumGC=0");
}

TEST(CpuMeter, MeasuresBusyWorkAgainstTheCapacity) {
  CpuMeter meter;
  auto until = std::chrono::steady_clock::now() + 100ms;
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  // Covers the time since construction, that is the busy loop; the second sample covers only the
  // sleep.
  std::int64_t busy = meter.Sample();
  std::this_thread::sleep_for(100ms);
  std::int64_t idle = meter.Sample();
  // One busy thread can use at most one core: 1000 divided by the cores the process may
  // use. How much of it the thread got depends on the machine's load.
  EXPECT_LE(busy, static_cast<std::int64_t>(1000 / CpuCapacity()) + 50) << busy;
  EXPECT_GT(busy, 20) << busy;
  EXPECT_LT(idle, busy);
}

}  // namespace
}  // namespace vantor::telemetry
