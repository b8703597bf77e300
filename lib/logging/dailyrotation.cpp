/*
 * Tells when a log file is due for rotation by comparing local day numbers, and deletes rotated
 * files whose dated names fall before the keep boundary. A rotation asks ShallRotate, takes its
 * target name from BackupFileName and calls MarkRotated once it has succeeded; without that last
 * call the day still counts as not rotated. The live file itself is not touched here.
 */
#include "lib/logging/dailyrotation.h"

#include <utility>

#include "lib/base/platform.h"
#include "lib/base/print.h"
#include "lib/base/timelayout.h"

namespace vantor::logging {
namespace {

constexpr char kDelimiter[] = "-";
constexpr std::string_view kGzipSuffix = ".gz";
// Days to keep beyond this reach before any file could exist; capping keeps the date
// arithmetic far from overflow.
constexpr std::int64_t kMaxKeepDays = 100000;

}  // namespace

std::string LocalDateText(std::chrono::system_clock::time_point t) {
  static const TimeLayout kDateLayout("2006-01-02");
  return kDateLayout.FormatLocal(t);
}

std::int64_t DailyRotation::LocalDay(std::chrono::system_clock::time_point t) {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::int64_t local = seconds + LocalZoneAt(seconds).offset_seconds;
  // Integer division truncates toward zero, so negative values are shifted to round down: -1 gives
  // -86400 / 86400 = -1, the day before day 0.
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

DailyRotation::DailyRotation(std::string file_name, std::int64_t keep_days, bool gzip, const Clock& clock)
    : file_name_(std::move(file_name)),
      keep_days_(keep_days),
      gzip_(gzip),
      clock_(&clock),
      rotated_day_(LocalDay(clock_->WallNow())) {}

bool DailyRotation::ShallRotate() const { return LocalDay(clock_->WallNow()) != rotated_day_; }

std::string DailyRotation::BackupFileName() const {
  return file_name_ + kDelimiter + LocalDateText(clock_->WallNow());
}

void DailyRotation::MarkRotated() { rotated_day_ = LocalDay(clock_->WallNow()); }

void DailyRotation::RemoveOutdatedFiles(WriterReports& reports) const {
  if (keep_days_ <= 0) return;
  const std::size_t slash = file_name_.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : file_name_.substr(0, slash));
  const std::string prefix = file_name_ + kDelimiter;  // full path prefix of every candidate
  const std::string base_prefix = prefix.substr(slash == std::string::npos ? 0 : slash + 1);

  auto names = platform::ListDirectory(directory);
  if (!names.ok()) {
    reports.ReportError(Sprintf("failed to delete outdated log files, error: %s", names.error().message()),
                        std::source_location::current());
    return;
  }
  const std::int64_t days = keep_days_ < kMaxKeepDays ? keep_days_ : kMaxKeepDays;
  // Year-first, zero-padded dates sort by bytes as they do by time. Keeping 7 days on 2024-05-10
  // gives a boundary ending in 2024-05-03: that day's file stays, the one from 05-02 goes.
  std::string boundary = prefix + LocalDateText(clock_->WallNow() - std::chrono::hours(24) * days);
  if (gzip_) boundary.append(kGzipSuffix);

  for (const std::string& name : names.value()) {
    if (name.compare(0, base_prefix.size(), base_prefix) != 0) continue;
    if (gzip_ && (name.size() < base_prefix.size() + kGzipSuffix.size() || !name.ends_with(kGzipSuffix)))
      continue;
    // Built from file_name_, not from directory, so that it starts exactly like boundary: for a
    // bare file name, directory is "." but the path gets no "./".
    std::string path = file_name_.substr(0, slash == std::string::npos ? 0 : slash + 1) + name;
    if (path >= boundary) continue;
    if (Error error = platform::RemoveFile(path)) {
      reports.ReportError(Sprintf("failed to remove outdated file: %s", path),
                          std::source_location::current());
    }
  }
}

}  // namespace vantor::logging
