// Posting statistics reports to a collector.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/telemetry/minutereport.h"

namespace vantor::telemetry {

// Posts each report as JSON to one URL ("application/json; charset=utf-8", a limit of
// 5 seconds for the whole exchange, no retry). Status 200 is success; any other status
// writes the error entry "write report failed, code: <code>, reason: <status line>" and
// fails with "submit failed"; a transport failure fails with the HTTP client's error.
// Blocks for the exchange: call it from a background thread only.
class ReportSender final {
 public:
  explicit ReportSender(std::string url);
  const std::string& Url() const noexcept { return url_; }
  Error Send(const MinuteReport& report) const;

 private:
  std::string url_;
};

// Installs the process's report sender for `url`; an empty url removes it. Guarded by the
// same process-wide lock as SendReport, so a send in progress finishes first.
void SetReportSender(const std::string& url);

// Sends `report` through the process's sender under the process-wide lock. Success when
// no sender is set.
Error SendReport(const MinuteReport& report);

}  // namespace vantor::telemetry
