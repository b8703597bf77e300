/*
 * Gathers durations and drops into one sample under mutex_ and turns it into a report once per
 * interval on a background thread. The first request or drop starts that thread. Each flush takes
 * the sample under the lock, then builds, posts and logs without it.
 */
#include "lib/telemetry/requeststats.h"

#include "lib/base/platform.h"
#include "lib/logging/logging.h"

namespace vantor::telemetry {

RequestStats::RequestStats(std::string name, RequestStatsOptions options)
    : name_(std::move(name)),
      pid_(platform::ProcessId()),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : RealClock()) {}

RequestStats::~RequestStats() {
  std::unique_ptr<PeriodicThread> flusher;
  {
    std::lock_guard lock(mutex_);
    flusher = std::move(flusher_);
  }
  flusher.reset();  // joins outside the lock: a flush in progress takes it
}

void RequestStats::AddRequest(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  sample_.Add(duration);
  // Tested under the lock, so two first callers cannot both start a flusher.
  if (!flusher_) StartFlusherLocked();
}

void RequestStats::AddDrop() {
  std::lock_guard lock(mutex_);
  ++sample_.drops;
  if (!flusher_) StartFlusherLocked();
}

void RequestStats::StartFlusherLocked() {
  flusher_ = std::make_unique<PeriodicThread>(
      options_.interval, [this] { return Flush(); }, clock_);
}

bool RequestStats::Flush() {
  MinuteSample sample;
  {
    std::lock_guard lock(mutex_);
    // Leaves an empty sample behind, so later requests count in the next report and callers never
    // wait for the post.
    std::swap(sample, sample_);
  }
  try {
    const auto now = clock_.WallNow();
    std::int64_t timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    MinuteReport report = BuildMinuteReport(name_, pid_, timestamp, sample);
    if (options_.sender != nullptr) {
      // A failed post does not stop the flush: the stat entry is still written, and the sample is
      // not kept for another try.
      if (Error err = options_.sender->Send(report)) logging::Errorf("%s", err.message());
    }
    logging::Statf("%s", MinuteReportLine(report));
    return true;
  } catch (...) {
    // A fault ends the flusher: no further reports are made.
    logging::StackCurrentException();
    return false;
  }
}

}  // namespace vantor::telemetry
