#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/procstat.h"
#include "lib/telemetry/usagesampler.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::telemetry {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLogs;
using testsupport::LinesWith;

TEST(UsageSampler, FigureIsAMovingAverageOfTheSamples) {
  EXPECT_EQ(NextCpuFigure(0, 1000), 50);
  EXPECT_EQ(NextCpuFigure(50, 1000), 97);  // 47.5 + 50, truncated
  EXPECT_EQ(NextCpuFigure(1000, 0), 950);
  EXPECT_EQ(NextCpuFigure(19, 0), 18);
}

TEST(UsageSampler, UpdatesAndWritesTheUsageLine) {
  std::atomic<int> samples{0};
  UsageSamplerOptions options;
  options.update_interval = 5ms;
  options.line_interval = 120ms;
  options.sample = [&] {
    ++samples;
    return std::int64_t{1000};
  };
  std::int64_t figure = 0;
  std::string logs = CaptureLogs([&] {
    UsageSampler sampler(options);
    std::this_thread::sleep_for(200ms);
    figure = sampler.Figure();
  });
  EXPECT_GT(samples.load(), 10);
  EXPECT_GT(figure, 300) << "many samples of 1000 move the figure up";
  EXPECT_LE(figure, 1000);
  auto lines = LinesWith(logs, "CPU: ");
  ASSERT_GE(lines.size(), 1u) << logs;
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
