// The daily rotation rule of one log file and the clean-up of its outdated rotated files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/base/clock.h"
#include "lib/logging/writer.h"

namespace vantor::logging {

// The local date "2006-01-02" of `t`.
std::string LocalDateText(std::chrono::system_clock::time_point t);

class DailyRotation final {
 public:
  // `file_name` is the live file's path. The rotated date starts as today's local date.
  // `keep_days` above 0 makes RemoveOutdatedFiles delete rotated files older than that;
  // `gzip` says rotated files end in ".gz". `clock` gives the current (wall) time and
  // must outlive the rotation.
  DailyRotation(std::string file_name, std::int64_t keep_days, bool gzip, const Clock& clock);

  const std::string& FileName() const noexcept { return file_name_; }
  bool Gzip() const noexcept { return gzip_; }
  std::int64_t KeepDays() const noexcept { return keep_days_; }
  const Clock& Time() const noexcept { return *clock_; }

  // True when today's local date differs from the rotated date.
  bool ShallRotate() const;
  // The name the live file gets at the next rotation: file name, "-", today's local date.
  std::string BackupFileName() const;
  // After a successful rotation: the rotated date becomes today.
  void MarkRotated();

  // When days to keep is above 0, deletes every rotated file (file name, "-", any text,
  // and ".gz" with the gzip flag) whose name sorts byte-wise before the boundary: file
  // name, "-", the local date of now minus the days to keep (and ".gz" with the gzip
  // flag). Failures are reported as error entries; one failed deletion does not stop the
  // others.
  void RemoveOutdatedFiles(WriterReports& reports) const;

 private:
  // Days since 1970-01-01 of the local date of `t`.
  static std::int64_t LocalDay(std::chrono::system_clock::time_point t);

  std::string file_name_;
  std::int64_t keep_days_;
  bool gzip_;
  const Clock* clock_;
  std::int64_t rotated_day_;
};

}  // namespace vantor::logging
