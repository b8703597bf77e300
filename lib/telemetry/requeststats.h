// Per-minute request statistics of one HTTP server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/periodicthread.h"
#include "lib/telemetry/minutereport.h"
#include "lib/telemetry/reportsender.h"

namespace vantor::telemetry {

struct RequestStatsOptions {
  // Between two reports.
  std::chrono::nanoseconds interval = std::chrono::minutes(1);
  // Where each report is posted; none when null. Must outlive the statistics.
  const ReportSender* sender = nullptr;
  // Steady time for the flusher, wall time for the reports' time stamps; the real clock
  // when null. Must outlive the statistics.
  const Clock* clock = nullptr;
};

// Collects the duration of every request and the number of rejected requests. The first
// AddRequest or AddDrop starts the flusher: every interval from then on (one minute in
// service) it takes what was collected in one step, builds a MinuteReport, sends it
// through the report sender when there is one (a failure is an error entry) and writes
// the stat entry — also for a minute without requests. The flusher runs on its own
// thread, never on a request's path, until the statistics are destroyed. Thread-safe.
class RequestStats final {
 public:
  explicit RequestStats(std::string name, RequestStatsOptions options = {});
  ~RequestStats();
  RequestStats(const RequestStats&) = delete;
  RequestStats& operator=(const RequestStats&) = delete;

  const std::string& Name() const noexcept { return name_; }
  // The clock the statistics run on; request durations are measured on it too.
  const Clock& Time() const noexcept { return clock_; }

  // Adds one served request of `duration`.
  void AddRequest(std::chrono::nanoseconds duration);
  // Adds one rejected request; it counts in "drops" only.
  void AddDrop();

 private:
  void StartFlusherLocked();
  bool Flush();

  const std::string name_;
  const int pid_;
  const RequestStatsOptions options_;
  const Clock& clock_;
  std::mutex mutex_;  // guards sample_ and flusher_
  MinuteSample sample_;
  std::unique_ptr<PeriodicThread> flusher_;
};

}  // namespace vantor::telemetry
