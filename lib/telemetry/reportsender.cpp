/*
 * Turns a finished report into one HTTP POST and reduces the outcome to an Error, which is empty
 * only for status 200.
 */
#include "lib/telemetry/reportsender.h"

#include <mutex>

#include "lib/logging/logging.h"
#include "lib/telemetry/httppost.h"

namespace vantor::telemetry {
namespace {

constexpr std::chrono::milliseconds kTimeout{5000};

}  // namespace

ReportSender::ReportSender(std::string url) : url_(std::move(url)) { LoadHttpClient(); }

Error ReportSender::Send(const MinuteReport& report) const {
  std::lock_guard one_at_a_time(sending_);
  // Held in a local until HttpPost returns, because the request stores views: body points into
  // this string and url into url_.
  const std::string body = MinuteReportJson(report);
  HttpPostRequest request;
  request.url = url_;
  request.content_type = "application/json; charset=utf-8";
  request.body = body;
  request.timeout = kTimeout;
  auto reply = HttpPost(request);
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) {
    logging::Errorf("write report failed, code: %d, reason: %s", reply.value().status,
                    reply.value().status_line);
    return Error("submit failed");
  }
  return Error();
}

}  // namespace vantor::telemetry
