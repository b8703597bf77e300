/*
 * Runs the statistics and the sender against a local HTTP server that captures what is posted. A
 * manual clock drives the flusher, so minutes pass without real waiting, and the test has to keep
 * in step with the flusher's thread before it moves time on or reads the log. The sender is also
 * tested alone, once with a refusing status and once with no server listening.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/manualclock.h"
#include "lib/base/platform.h"
#include "lib/telemetry/reportsender.h"
#include "lib/telemetry/requeststats.h"
#include "lib/testsupport/capturehttpserver.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::telemetry {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureHttpServer;
using testsupport::CapturedOutput;
using testsupport::CaptureLogs;
using testsupport::LinesWith;

TEST(RequestStats, FlushesEveryMinuteFromTheFirstRequestAndPostsTheReport) {
  CaptureHttpServer collector;
  // Sender and clock are declared before the statistics, which hold pointers to them and must be
  // destroyed first.
  ReportSender sender(collector.Url());
  ManualClock clock;
  RequestStatsOptions options;
  options.sender = &sender;
  options.clock = &clock;
  std::vector<testsupport::CapturedRequest> posted;
  std::string logs;
  {
    CapturedOutput output;
    RequestStats stats("svc", options);
    clock.Advance(5min);  // nothing before the first request
    stats.AddRequest(12700us);
    stats.AddDrop();
    clock.Advance(1min);
    posted = collector.WaitFor(1, 10s);  // the minute with the request
    // The post arrives while Flush is still running, so the clock moves on only once the flusher
    // waits for its next interval.
    clock.AwaitBlockingWait();
    clock.Advance(1min);
    posted = collector.WaitFor(2, 10s);  // then an idle one
    // The stat entry is written after the post, so receiving the second post does not prove that
    // the entry is in the log yet.
    output.WaitFor("(svc) - qps: 0.0/s, drops: 0");
    logs = output.Finish();
  }
  ASSERT_EQ(posted.size(), 2u) << logs;
  EXPECT_TRUE(posted[0].head.starts_with("POST /report HTTP/1.1\r\n")) << posted[0].head;
  EXPECT_NE(posted[0].head.find("\r\nContent-Type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_EQ(posted[0].head.find("Accept:"), std::string::npos) << "no headers beyond the transport's own";
  std::string pid = std::to_string(platform::ProcessId());
  // The clock has moved one more minute since the first report was stamped, hence the 60 seconds
  // taken off.
  const std::int64_t minute_end =
      std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count() - 60;
  EXPECT_TRUE(posted[0].body.starts_with(R"({"name":"svc","tm":)" + std::to_string(minute_end) + ","))
      << "stamped when the minute ended: " << posted[0].body;
  EXPECT_TRUE(posted[0].body.ends_with(
      ",\"pid\":" + pid +
      R"(,"qps":0.016666668,"drops":1,"avg":12,"med":12.7,"t90":12.7,"t99":12.7,"t99p9":12.7})"))
      << posted[0].body;
  // The first flush swapped in an empty sample, so nothing of the first minute, not even its drop,
  // shows up in the second.
  EXPECT_TRUE(posted[1].body.ends_with(",\"pid\":" + pid +
                                       R"(,"qps":0,"drops":0,"avg":0,"med":0,"t90":0,"t99":0,"t99p9":0})"))
      << posted[1].body;

  auto lines = LinesWith(logs, "(svc) - qps:");
  ASSERT_EQ(lines.size(), 2u) << logs;
  EXPECT_NE(lines[0].find("\tstat\t"), std::string::npos);
  EXPECT_TRUE(
      lines[0].ends_with("(svc) - qps: 0.0/s, drops: 1, avg time: 12.0ms, med: 12.7ms, 90th: 12.7ms, "
                         "99th: 12.7ms, 99.9th: 12.7ms"))
      << lines[0];
}

TEST(ReportSender, FailuresAreReported) {
  MinuteReport report;
  report.Name = "svc";
  {
    // A 503 is still a reply, so HttpPost succeeds and it is Send that turns the status into an
    // error.
    CaptureHttpServer refusing("503 Service Unavailable");
    ReportSender sender(refusing.Url());
    Error err;
    std::string logs = CaptureLogs([&] { err = sender.Send(report); });
    EXPECT_EQ(err.message(), "submit failed");
    auto lines = LinesWith(logs, "write report failed");
    ASSERT_EQ(lines.size(), 1u) << logs;
    // The code appears twice because the status line itself begins with it.
    EXPECT_TRUE(lines[0].ends_with("write report failed, code: 503, reason: 503 Service Unavailable"))
        << lines[0];
  }
  {
    std::uint16_t closed_port;
    {
      // Lives just long enough to yield a port number; once this scope ends the server is gone and
      // the port can be used for a refused connection.
      CaptureHttpServer gone;
      // Skips the 17 characters of scheme, loopback address and colon; stoi then stops at the
      // slash after the port.
      closed_port = static_cast<std::uint16_t>(std::stoi(gone.Url().substr(17)));
    }
    ReportSender sender("http://127.0.0.1:" + std::to_string(closed_port) + "/report");
    Error err = sender.Send(report);
    EXPECT_TRUE(err) << "connection refused";
    // A transport failure passes on the client's own error, which keeps it distinct from a
    // rejected report.
    EXPECT_NE(err.message(), "submit failed");
  }
}

}  // namespace
}  // namespace vantor::telemetry
