#include "lib/telemetry/minutereport.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "lib/base/jsonwriter.h"
#include "lib/base/print.h"

namespace vantor::telemetry {
namespace {

using Keys = std::deque<float>::iterator;

// A stored duration (nanoseconds) in milliseconds.
float Millis(float nanos) { return nanos / 1e6f; }

// Moves the k largest of [first, last) into its first k places as a min-heap (the
// smallest of them at the front). Keeps a heap of size k while scanning, so the cost is
// n log k. Returns the end of the k.
Keys SelectLargest(Keys first, Keys last, std::size_t k) {
  const Keys heap_end = first + static_cast<std::ptrdiff_t>(k);
  std::make_heap(first, heap_end, std::greater<>());
  for (Keys it = heap_end; it != last; ++it) {
    if (*it > *first) {
      std::pop_heap(first, heap_end, std::greater<>());
      std::swap(*(heap_end - 1), *it);
      std::push_heap(first, heap_end, std::greater<>());
    }
  }
  return heap_end;
}

float Largest(Keys first, Keys last) { return *std::max_element(first, last); }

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

  const Keys all = sample.durations.begin();
  const Keys all_end = sample.durations.end();
  const std::size_t n = sample.durations.size();
  if (n == 0) return report;

  report.ReqsPerSecond = static_cast<float>(n) / 60.0f;
  auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(sample.total).count();
  report.Average = static_cast<float>(whole_ms) / static_cast<float>(n);

  const std::size_t k50 = n / 2;
  if (k50 == 0) {
    float only = Millis(Largest(all, all_end));
    report.Median = report.Top90th = report.Top99th = report.Top99p9th = only;
    return report;
  }
  const Keys top50 = SelectLargest(all, all_end, k50);
  report.Median = Millis(*all);

  const std::size_t k10 = k50 / 5;
  if (k10 == 0) {
    report.Top90th = report.Top99th = report.Top99p9th = Millis(Largest(all, all_end));
    return report;
  }
  const Keys top10 = SelectLargest(all, top50, k10);
  report.Top90th = Millis(*all);

  const std::size_t k1 = k10 / 10;
  if (k1 == 0) {
    report.Top99th = report.Top99p9th = Millis(Largest(all, top10));
    return report;
  }
  const Keys top1 = SelectLargest(all, top10, k1);
  report.Top99th = Millis(*all);

  const std::size_t k01 = k1 / 10;
  if (k01 == 0) {
    report.Top99p9th = Millis(Largest(all, top1));
    return report;
  }
  SelectLargest(all, top1, k01);
  report.Top99p9th = Millis(*all);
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
