#include "lib/telemetry/minutereport.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "lib/base/jsonwriter.h"
#include "lib/base/print.h"

namespace vantor::telemetry {
namespace {

// A stored duration (nanoseconds) in milliseconds.
float Millis(float nanos) { return nanos / 1e6f; }

// A single-precision figure as the double with the same shortest decimal text, so that a
// double-precision JSON writer prints the float's digits ("0.016666668", not "0.01666666753590107").
double ShortestAsDouble(float value) {
  char buf[32];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  *result.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

MinuteReport BuildMinuteReport(std::string name, int pid, std::int64_t timestamp,
                               const MinuteSample& sample) {
  MinuteReport report;
  report.Name = std::move(name);
  report.Pid = pid;
  report.Timestamp = timestamp;
  report.Drops = sample.drops;

  const DurationStore& all = sample.durations;
  const std::size_t n = all.size();
  if (n == 0) return report;

  report.ReqsPerSecond = static_cast<float>(n) / 60.0f;
  auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(sample.total).count();
  report.Average = static_cast<float>(whole_ms) / static_cast<float>(n);

  // Each set below holds the largest durations of all, so the largest of any set is the
  // largest of all, and the smallest of the k largest of a set is the k-th largest of all.
  const float largest = Millis(all.KthLargest(1));
  report.Median = report.Top90th = report.Top99th = report.Top99p9th = largest;
  const std::size_t k50 = n / 2;
  if (k50 == 0) return report;
  report.Median = Millis(all.KthLargest(k50));
  const std::size_t k10 = k50 / 5;
  if (k10 == 0) return report;
  report.Top90th = Millis(all.KthLargest(k10));
  const std::size_t k1 = k10 / 10;
  if (k1 == 0) return report;
  report.Top99th = Millis(all.KthLargest(k1));
  const std::size_t k01 = k1 / 10;
  if (k01 == 0) return report;
  report.Top99p9th = Millis(all.KthLargest(k01));
  return report;
}

std::string MinuteReportJson(const MinuteReport& report) {
  std::string out;
  out.reserve(160 + report.Name.size());
  JsonWriter json(out);
  json.BeginObject();
  json.Key("name");
  json.String(report.Name);
  json.Key("tm");
  json.Int(report.Timestamp);
  json.Key("pid");
  json.Int(report.Pid);
  json.Key("qps");
  json.Double(ShortestAsDouble(report.ReqsPerSecond));
  json.Key("drops");
  json.Int(report.Drops);
  json.Key("avg");
  json.Double(ShortestAsDouble(report.Average));
  json.Key("med");
  json.Double(ShortestAsDouble(report.Median));
  json.Key("t90");
  json.Double(ShortestAsDouble(report.Top90th));
  json.Key("t99");
  json.Double(ShortestAsDouble(report.Top99th));
  json.Key("t99p9");
  json.Double(ShortestAsDouble(report.Top99p9th));
  json.EndObject();
  return out;
}

std::string MinuteReportLine(const MinuteReport& report) {
  return Sprintf(
      "(%s) - qps: %.1f/s, drops: %d, avg time: %.1fms, med: %.1fms, 90th: %.1fms, 99th: %.1fms, 99.9th: "
      "%.1fms",
      report.Name, report.ReqsPerSecond, report.Drops, report.Average, report.Median, report.Top90th,
      report.Top99th, report.Top99p9th);
}

}  // namespace vantor::telemetry
