// Posting statistics reports to a collector.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/base/error.h"
#include "lib/telemetry/minutereport.h"

namespace vantor::telemetry {

// Posts each report as JSON to one URL ("application/json; charset=utf-8", a limit of
// 5 seconds for the whole exchange, no retry). Status 200 is success; any other status
// writes the error entry "write report failed, code: <code>, reason: <status line>" and
// fails with "submit failed"; a transport failure fails with the HTTP client's error.
// Sends one report at a time (the gateway has one sender, so a slow collector delays the
// next report, never a request). Blocks for the exchange: call it from a background
// thread only.
class ReportSender final {
 public:
  explicit ReportSender(std::string url);
  const std::string& Url() const noexcept { return url_; }
  Error Send(const MinuteReport& report) const;

 private:
  std::string url_;
  mutable std::mutex sending_;
};

}  // namespace vantor::telemetry
