/*
 * Checks what HttpMetricStage records about a request by wrapping small handlers in it and running
 * them to the end without a server. A handler moves a manual clock forward to take a chosen time,
 * then replies; afterwards the test gathers the registry and looks the series up by path and code.
 * The other tests cover when recording applies at all: it is settled when a route is bound, and a
 * request that ends in an exception leaves no series.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/base/manualclock.h"
#include "lib/httpserver/chain.h"
#include "lib/httpserver/tests/stagetestsupport.h"
#include "lib/metrics/httpmetricstage.h"

namespace vantor::metrics {
namespace {

using namespace std::chrono_literals;
using httpserver::Handler;
using httpserver::ReplyWriter;
using httpserver::Request;
using httpserver::stagetest::MakeRequest;
using httpserver::stagetest::RecordingReply;
using httpserver::stagetest::RunToEnd;

// Finds the first series of `family` with the given path and code. Labels are checked only if
// present, so `code` can be left out for the duration family, which has none. The pointer leads
// into `families`: with a temporary Gather() as argument it may only be compared with null.
const MetricSample* Series(const std::vector<FamilySnapshot>& families, std::string_view family,
                           std::string_view path, std::string_view code = {}) {
  for (const FamilySnapshot& f : families) {
    if (f.name != family) continue;
    for (const MetricSample& m : f.metrics) {
      bool match = true;
      for (const LabelPair& l : m.labels) {
        if (l.name == "path" && l.value != path) match = false;
        if (l.name == "code" && l.value != code) match = false;
      }
      if (match) return &m;
    }
  }
  return nullptr;
}

// Durations are cut to whole milliseconds, not rounded: 12.9 ms is recorded as 12, and 1000.999 ms
// as 1000, which still falls in the bucket with bound 1000.
TEST(HttpMetricStage, RecordsStatusAndWholeMilliseconds) {
  struct Case {
    const char* path;
    std::function<boost::asio::awaitable<void>(ReplyWriter&)> reply;
    std::chrono::nanoseconds takes;
    const char* code;
    double bucket_le;  // the smallest bound that counts the request; 0: only +Inf
    double sum;
  };
  // Writes a body without setting a status, which counts as 200.
  auto write = [](ReplyWriter& w) -> boost::asio::awaitable<void> { co_await w.Write("body"); };
  auto status = [](int code) {
    return [code](ReplyWriter& w) -> boost::asio::awaitable<void> {
      w.WriteHeader(code);
      co_return;
    };
  };
  // Neither status nor body: the request is still recorded, under code "0".
  auto nothing = [](ReplyWriter&) -> boost::asio::awaitable<void> { co_return; };
  auto status_then_write = [](ReplyWriter& w) -> boost::asio::awaitable<void> {
    w.WriteHeader(404);
    co_await w.Write("x");
  };
  const Case cases[] = {
      {"/write", write, 12'900us, "200", 25, 12},
      {"/rejected", status(503), 4'999us, "503", 5, 4},
      {"/silent", nothing, 0ns, "0", 5, 0},
      {"/notfound", status_then_write, 5'000us, "404", 5, 5},
      {"/second", status(200), 1'000'999us, "200", 1000, 1000},
      {"/slow", status(500), 2s, "500", 0, 2000},
  };
  ServiceMetrics metrics;
  metrics.Enable();
  ManualClock clock;  // handlers move it forward to take a given time
  for (const Case& c : cases) {
    // All cases share one registry and differ in path, so each gets series of its own and a count
    // of exactly 1.
    httpserver::Stage stage = HttpMetricStage(metrics, c.path, clock);
    ASSERT_TRUE(stage);
    auto reply_with = c.reply;
    const auto takes = c.takes;
    Handler handler =
        stage([reply_with, takes, &clock](ReplyWriter& w, Request&) -> boost::asio::awaitable<void> {
          // The clock moves only here, so the time the stage measures is exactly `takes`.
          clock.Advance(takes);
          co_await reply_with(w);
        });
    RecordingReply reply;
    Request request = MakeRequest();
    ASSERT_EQ(RunToEnd(handler, reply, request), nullptr);
  }

  const auto families = metrics.DefaultRegistry().Gather();
  for (const Case& c : cases) {
    const MetricSample* code = Series(families, "http_server_requests_code_total", c.path, c.code);
    ASSERT_NE(code, nullptr) << c.path;
    EXPECT_EQ(code->value, 1) << c.path;
    const MetricSample* duration = Series(families, "http_server_requests_duration_ms", c.path);
    ASSERT_NE(duration, nullptr) << c.path;
    EXPECT_EQ(duration->count, 1u);
    EXPECT_EQ(duration->sum, c.sum) << c.path;
    for (const BucketCount& bucket : duration->buckets) {
      // Buckets are cumulative, so a request of 12 ms is missing from those below 25 and counted
      // in 25 and all above. At 2000 ms it is beyond the largest bound, and every listed bucket
      // stays 0.
      const bool counted = c.bucket_le != 0 && bucket.upper_bound >= c.bucket_le;
      EXPECT_EQ(bucket.cumulative, counted ? 1u : 0u) << c.path << " le " << bucket.upper_bound;
    }
  }
}

TEST(HttpMetricStage, OnlyRoutesBoundWhileMetricsAreOnRecord) {
  // Routes bound by the server's chain builder, with the stage offered as its factory.
  struct Case {
    bool on_at_binding;
    bool families_after_request;
  };
  // Metrics are on by the time of the request in both cases; the difference is whether they were
  // on when the route was bound.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    ServiceMetrics metrics;
    if (c.on_at_binding) metrics.Enable();
    httpserver::ChainOptions options;
    // The builder is given a factory, not a finished stage, so HttpMetricStage looks at the state
    // of the metrics when it is called for a route.
    options.metric = [&metrics](const std::string& path) { return HttpMetricStage(metrics, path); };
    httpserver::ServerSettings settings;
    settings.Name = "metric-stage-test";
    settings.Timeout = 1000;
    httpserver::ChainBuilder builder(settings, std::move(options));
    builder.Prepare();
    Handler route = builder.Route(
        httpserver::Route{
            "POST", "/p",
            [](ReplyWriter& w, Request&) -> boost::asio::awaitable<void> { co_await w.Write("x"); }},
        {}, {});
    metrics.Enable();  // switched on after binding: changes nothing for this route

    RecordingReply reply;
    Request request = MakeRequest();
    // The bound handler is called directly, so the request's own method and path do not have to
    // match the route.
    ASSERT_EQ(RunToEnd(route, reply, request), nullptr);
    EXPECT_EQ(reply.status, 200);
    bool seen = false;
    for (const FamilySnapshot& family : metrics.DefaultRegistry().Gather())
      seen = seen || family.name.starts_with("http_server") || family.name.starts_with("rpc_client");
    EXPECT_EQ(seen, c.families_after_request) << c.on_at_binding;
  }
}

TEST(HttpMetricStage, SeriesAppearWithTheFirstRequestAndFailuresPassUnrecorded) {
  ServiceMetrics metrics;
  metrics.Enable();
  ManualClock clock;
  httpserver::Stage stage = HttpMetricStage(metrics, "/fails", clock);
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the exception
  // would leave the call itself, before there was anything to await.
  Handler failing = stage([](ReplyWriter&, Request&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  // Binding a route creates no series; a scrape shows the path only after a request has completed.
  EXPECT_EQ(Series(metrics.DefaultRegistry().Gather(), "http_server_requests_duration_ms", "/fails"),
            nullptr);
  RecordingReply reply;
  Request request = MakeRequest();
  // The stage lets the exception through to the caller, and the check below shows that it recorded
  // nothing for the request.
  EXPECT_NE(RunToEnd(failing, reply, request), nullptr);
  EXPECT_EQ(Series(metrics.DefaultRegistry().Gather(), "http_server_requests_duration_ms", "/fails"),
            nullptr);
}

}  // namespace
}  // namespace vantor::metrics
