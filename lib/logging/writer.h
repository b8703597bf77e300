// Destinations of encoded log entries.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::logging {

// One destination of encoded entries (a console stream, a log file, a limiter in front of
// another writer). Write and Close may be called from any thread.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one encoded entry (ending in a line feed). The writer may take the contents of
  // `entry` (leaving it empty) to avoid a copy. A failure is returned, never thrown.
  virtual Error Write(std::string& entry) = 0;
  // Flushes and closes the destination; later writes fail. Runs its work once.
  virtual Error Close() = 0;
};

// Where a writer's own background work reports what happened to it: entries through the
// log facility, and diagnostic lines for what cannot go through the facility.
class WriterReports {
 public:
  virtual ~WriterReports() = default;
  virtual void ReportInfo(std::string_view message) = 0;
  // An error entry; `where` is the caller position it carries.
  virtual void ReportError(std::string_view message, std::source_location where) = 0;
  virtual void ReportStack(std::string_view message) = 0;
  // One diagnostic line (the fallback output) with `text`.
  virtual void ReportDiagnostic(std::string_view text) = 0;
};

}  // namespace vantor::logging
