#include "lib/telemetry/minutereport.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <span>

#include "lib/base/jsonwriter.h"
#include "lib/base/print.h"

namespace vantor::telemetry {
namespace {

using Nanos = std::chrono::nanoseconds;

float Millis(Nanos d) { return static_cast<float>(d.count()) / 1e6f; }

// Moves the k largest of `values` into its first k places as a min-heap (the smallest of
// them at the front). Keeps a heap of size k while scanning, so the cost is n log k.
void SelectLargest(std::span<Nanos> values, std::size_t k) {
  auto heap = values.first(k);
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  for (std::size_t i = k; i < values.size(); ++i) {
    if (values[i] > heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      std::swap(heap.back(), values[i]);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  }
}

Nanos Largest(std::span<const Nanos> values) { return *std::max_element(values.begin(), values.end()); }

// A single-precision figure as the double with the same shortest decimal text, so that a
// double-precision JSON writer prints the float's digits ("0.016666668", not "0.01666666753590107").
double ShortestAsDouble(float value) {
  char buf[32];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  *result.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

MinuteReport BuildMinuteReport(std::string name, int pid, std::int64_t timestamp, MinuteSample& sample) {
  MinuteReport report;
  report.Name = std::move(name);
  report.Pid = pid;
  report.Timestamp = timestamp;
  report.Drops = sample.drops;

  std::span<Nanos> all(sample.durations);
  const std::size_t n = all.size();
  if (n == 0) return report;

  report.ReqsPerSecond = static_cast<float>(n) / 60.0f;
  auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(sample.total).count();
  report.Average = static_cast<float>(whole_ms) / static_cast<float>(n);

  const std::size_t k50 = n / 2;
  if (k50 == 0) {
    float only = Millis(Largest(all));
    report.Median = report.Top90th = report.Top99th = report.Top99p9th = only;
    return report;
  }
  SelectLargest(all, k50);
  auto top50 = all.first(k50);
  report.Median = Millis(top50.front());

  const std::size_t k10 = k50 / 5;
  if (k10 == 0) {
    report.Top90th = report.Top99th = report.Top99p9th = Millis(Largest(all));
    return report;
  }
  SelectLargest(top50, k10);
  auto top10 = top50.first(k10);
  report.Top90th = Millis(top10.front());

  const std::size_t k1 = k10 / 10;
  if (k1 == 0) {
    report.Top99th = report.Top99p9th = Millis(Largest(top10));
    return report;
  }
  SelectLargest(top10, k1);
  auto top1 = top10.first(k1);
  report.Top99th = Millis(top1.front());

  const std::size_t k01 = k1 / 10;
  if (k01 == 0) {
    report.Top99p9th = Millis(Largest(top1));
    return report;
  }
  SelectLargest(top1, k01);
  report.Top99p9th = Millis(top1.front());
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
