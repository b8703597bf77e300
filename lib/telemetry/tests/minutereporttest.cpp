/*
 * Checks the figures of a minute report and its two text forms. Samples are filled through
 * MinuteSample::Add, as in service, and passed to BuildMinuteReport with a fixed name, pid and
 * time stamp. Small inputs have figures that can be worked out by hand, while a large random one
 * is compared with a sorted copy of the exact durations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "lib/telemetry/minutereport.h"

namespace vantor::telemetry {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Durations of 1..n milliseconds, in shuffled order so selection cannot lean on input order.
MinuteSample OneToN(int n) {
  std::vector<nanoseconds> durations;
  for (int i = 1; i <= n; ++i) durations.push_back(milliseconds(i));
  std::shuffle(durations.begin(), durations.end(), std::mt19937(7));
  MinuteSample sample;
  for (nanoseconds d : durations) sample.Add(d);
  return sample;
}

TEST(MinuteReport, PercentilesByNestedTopSelection) {
  struct Case {
    const char* name;
    MinuteSample sample;
    float avg, med, t90, t99, t99p9;
  };
  MinuteSample one;
  // 12.7 ms is not a whole number of milliseconds: the average is made from the truncated total
  // and gives 12, while the percentiles keep 12.7.
  one.Add(microseconds(12700));
  // In OneToN(n) the k-th largest is n - k + 1. For 2000 the ranks are 1000, 200, 20 and 2, giving
  // 1001, 1801, 1981 and 1999. For 10 they are 5 and 1, giving 6 and 10; the next set would be
  // empty, so the 99th and 99.9th stay at the largest, 10.
  Case cases[] = {
      {"empty minute", MinuteSample{}, 0, 0, 0, 0, 0},
      {"one request: avg in whole ms", std::move(one), 12, 12.7f, 12.7f, 12.7f, 12.7f},
      {"three: no 90th set, largest of all", OneToN(3), 2, 3, 3, 3, 3},
      {"ten", OneToN(10), 5.5f, 6, 10, 10, 10},
      {"hundred", OneToN(100), 50.5f, 51, 91, 100, 100},
      {"thousand", OneToN(1000), 500.5f, 501, 901, 991, 1000},
      {"two thousand", OneToN(2000), 1000.5f, 1001, 1801, 1981, 1999},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = c.sample.durations.size();
    MinuteReport r = BuildMinuteReport("svc", 42, 1700000000, c.sample);
    EXPECT_EQ(r.Name, "svc");
    EXPECT_EQ(r.Pid, 42);
    EXPECT_EQ(r.Timestamp, 1700000000);
    EXPECT_FLOAT_EQ(r.ReqsPerSecond, static_cast<float>(n) / 60.0f);
    EXPECT_FLOAT_EQ(r.Average, c.avg);
    EXPECT_FLOAT_EQ(r.Median, c.med);
    EXPECT_FLOAT_EQ(r.Top90th, c.t90);
    EXPECT_FLOAT_EQ(r.Top99th, c.t99);
    EXPECT_FLOAT_EQ(r.Top99p9th, c.t99p9);
  }
}

TEST(MinuteReport, FiguresAreThoseOfTheExactDurations) {
  // Nanosecond durations far beyond what single precision holds exactly: each figure is
  // still the single-precision value of the exact duration it stands for.
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::int64_t> spread(1, 5'000'000'000);
  std::vector<nanoseconds> exact;
  MinuteSample sample;
  for (int i = 0; i < 5000; ++i) {
    exact.emplace_back(spread(random));
    sample.Add(exact.back());
  }
  // Descending order puts the k-th largest at index k - 1.
  std::sort(exact.begin(), exact.end(), std::greater<>());
  // Converts to float before dividing, in the same order as the report does, so the results can be
  // compared with EXPECT_EQ rather than a tolerance.
  auto millis = [](nanoseconds d) { return static_cast<float>(d.count()) / 1e6f; };
  MinuteReport r = BuildMinuteReport("svc", 1, 0, sample);
  // k50 = 2500, k10 = 500, k1 = 50, k01 = 5: the k-th largest of all each time.
  EXPECT_EQ(r.Median, millis(exact[2499]));
  EXPECT_EQ(r.Top90th, millis(exact[499]));
  EXPECT_EQ(r.Top99th, millis(exact[49]));
  EXPECT_EQ(r.Top99p9th, millis(exact[4]));
}

TEST(MinuteReport, DropsCountOnlyAsDrops) {
  MinuteSample sample;
  // With drops but no durations the builder returns early, after copying the drops and before any
  // division by the request count.
  sample.drops = 5;
  MinuteReport r = BuildMinuteReport("svc", 1, 0, sample);
  EXPECT_EQ(r.Drops, 5);
  EXPECT_EQ(r.ReqsPerSecond, 0);
  EXPECT_EQ(r.Median, 0);
}

TEST(MinuteReport, JsonAndStatLine) {
  MinuteSample sample;
  sample.Add(microseconds(12700));
  sample.drops = 2;
  MinuteReport r = BuildMinuteReport("svc<1>", 42, 1700000000, sample);
  // One request gives 1/60, printed with the float's shortest digits; the angle brackets of the
  // name are escaped here but stay plain in the stat line.
  EXPECT_EQ(MinuteReportJson(r),
            R"({"name":"svc\u003c1\u003e","tm":1700000000,"pid":42,"qps":0.016666668,"drops":2,"avg":12,)"
            R"("med":12.7,"t90":12.7,"t99":12.7,"t99p9":12.7})");
  EXPECT_EQ(MinuteReportLine(r),
            "(svc<1>) - qps: 0.0/s, drops: 2, avg time: 12.0ms, med: 12.7ms, 90th: 12.7ms, 99th: 12.7ms, "
            "99.9th: 12.7ms");
}

}  // namespace
}  // namespace vantor::telemetry
