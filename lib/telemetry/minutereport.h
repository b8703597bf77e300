// One minute of request statistics: counts, average and percentiles of the durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/telemetry/durationstore.h"

namespace vantor::telemetry {

// The report of one minute, in the field order of its JSON form.
struct MinuteReport {
  std::string Name;            // "name": the statistics' name
  std::int64_t Timestamp = 0;  // "tm": seconds since the Unix epoch when built
  int Pid = 0;                 // "pid"
  float ReqsPerSecond = 0;     // "qps": requests / 60
  std::int64_t Drops = 0;      // "drops": requests rejected in the minute
  float Average = 0;           // "avg": whole milliseconds of all requests / requests
  float Median = 0;            // "med", milliseconds
  float Top90th = 0;           // "t90", milliseconds
  float Top99th = 0;           // "t99", milliseconds
  float Top99p9th = 0;         // "t99p9", milliseconds
};

// What one minute collected: the duration of every request, their sum and the drops.
//
// A duration is kept as its nanosecond count in single precision, the very number each
// figure of the report is made from: rounding to it keeps the order of durations, so
// every figure comes out as it would from the exact durations. The store keeps about two
// bytes a request and gives its memory back when the sample is dropped.
struct MinuteSample {
  DurationStore durations;
  std::chrono::nanoseconds total{0};
  std::int64_t drops = 0;

  void Add(std::chrono::nanoseconds duration) {
    durations.Add(static_cast<float>(duration.count()));
    total += duration;
  }
};

// Builds the report of `sample`. The percentiles are nested top-k selections: the median
// is the smallest of the n/2 largest durations, the 90th the smallest of a fifth of those,
// the 99th and 99.9th each the smallest of a tenth of the previous set; a figure whose set
// would be empty is the largest duration of the previous set. As each set holds the
// largest durations of all, each figure is the k-th largest of all, which the store
// selects from the one bucket that holds it, never by sorting the minute. All figures are
// 0 when the minute had no requests.
MinuteReport BuildMinuteReport(std::string name, int pid, std::int64_t timestamp, const MinuteSample& sample);

// The report as one JSON object with its keys in field order; numbers in the shortest
// form that reads back as the same single-precision value ("0.016666668").
std::string MinuteReportJson(const MinuteReport& report);

// The stat entry text: "(name) - qps: 0.0/s, drops: 0, avg time: 12.0ms, med: 12.7ms, ...".
std::string MinuteReportLine(const MinuteReport& report);

}  // namespace vantor::telemetry
