/*
 * Runs the pipeline stages for connection limits, body limits, decompression, recovery, circuit
 * breaking, load shedding and request statistics, each wrapped around a small handler by Chain. A
 * test builds a request from parts, drives the handler on a private event loop and then looks at
 * the recorded reply and the captured log. Stages that also exist fused into one frame go through
 * the same checks as their separate forms. Where statistics matter, the test moves a manual clock
 * past the minute and waits for the report line before it ends the capture, since the counts are
 * read back from that text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "lib/httpserver/stages.h"
#include "lib/httpserver/tests/stagetestsupport.h"

namespace vantor::httpserver {
namespace {

using namespace std::chrono_literals;
using stagetest::CapturedOutput;
using stagetest::CaptureLogs;
using stagetest::LinesWith;
using stagetest::MakeRequest;
using stagetest::RecordingReply;
using stagetest::RequestParts;
using stagetest::RunLoopOn;
using stagetest::RunToEnd;
using stagetest::RunToEndOn;
using stagetest::Sleep;
using stagetest::Yield;

// Request statistics on `clock`, reporting once a minute.
telemetry::RequestStats StatsOn(const Clock& clock, std::string name) {
  // The options hold the clock's address, so the clock must outlive the statistics.
  telemetry::RequestStatsOptions options;
  options.clock = &clock;
  return telemetry::RequestStats(std::move(name), options);
}

// Replies 200 with the body it read.
asio::awaitable<void> Echo(ReplyWriter& w, Request& r) {
  std::string body;
  // Reads at most 1 MiB. A read error becomes an exception, which is how a broken body shows up as
  // a failure of the handler.
  if (Error e = co_await ReadUpTo(r.Body(), body, 1 << 20)) throw std::runtime_error(e.message());
  // The placeholder tells an empty body that reached this handler apart from the empty reply of a
  // stage that rejected the request.
  if (body.empty()) body = "-";
  co_await w.Write(body);
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH completes only if the whole result fits, so the buffer is
  // sized for the worst case and cut to the real length afterwards.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib's next_in is not const by default, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ConnectionLimitStage, RejectsAtOnceWhenTheRouteIsFullOtherRoutesUnaffected) {
  // Alone, and together with the breaker in one frame (as a route's chain has it).
  ManualClock clock;
  telemetry::RequestStats stats = StatsOn(clock, "limit-test");
  breaker::Registry breakers;
  // Factories rather than stages: each call makes a stage with a slot count of its own, which is
  // what keeps the two routes below independent.
  const std::function<Stage()> limits[] = {
      [] { return ConnectionLimitStage(1); },
      [&] { return ConnectionLimitAndBreakerStage(1, breakers, "POST", "/limited", stats); },
  };
  for (const auto& limit : limits) {
    Handler slow = [&clock](ReplyWriter& w, Request&) -> asio::awaitable<void> {
      co_await Sleep(clock, 100ms);
      co_await w.Write("done");
    };
    Handler route_a = Chain({limit()}, slow);
    Handler route_b = Chain({limit()}, slow);
    RecordingReply first, second, other;
    Request r1 = MakeRequest({}, clock), r2 = MakeRequest({}, clock), r3 = MakeRequest({}, clock);
    // Left empty until the second request returns, so the comparison with zero also fails if that
    // request never finished.
    std::optional<SteadyClock::duration> second_took;
    std::string logs = CaptureLogs([&] {
      asio::io_context loop(1);
      asio::co_spawn(loop, route_a(first, r1), asio::detached);
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            // The first request holds the only slot of route_a from 0 to 100 ms. This one arrives
            // at 10 ms and must be refused at that same instant, while route_b accepts a request
            // although route_a is still full.
            co_await Sleep(clock, 10ms);
            auto start = clock.Now();
            co_await route_a(second, r2);
            second_took = clock.Now() - start;
            co_await route_b(other, r3);
          },
          asio::detached);
      RunLoopOn(clock, loop);
    });
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, "");
    EXPECT_EQ(second_took, SteadyClock::duration::zero()) << "no waiting for a slot";
    EXPECT_EQ(other.status, 200);
    auto lines = LinesWith(logs, "concurrent connections over 1, rejected with code 503");
    // One line only: neither the first request nor the one on the other route may log a rejection.
    ASSERT_EQ(lines.size(), 1u) << logs;
    EXPECT_NE(lines[0].find("connlimitstage.cpp:"), std::string::npos);
    EXPECT_NE(lines[0].find("(/vantor/getBaseGoodsStandClassify - 127.0.0.1:40000) concurrent"),
              std::string::npos);

    // The slot came back: the route takes a request again.
    RecordingReply again;
    Request r4 = MakeRequest({}, clock);
    RunToEndOn(clock, route_a, again, r4);
    EXPECT_EQ(again.status, 200);
  }
}

TEST(BodyLimitStage, ComparesTheDeclaredLength) {
  struct Case {
    const char* name;
    std::size_t body_size;
    bool chunked;
    int want_status;
  };
  const Case cases[] = {
      {"exactly the limit", 10, false, 200},
      {"one byte more", 11, false, 413},
      {"chunked passes whatever its size", 1000, true, 200},
  };
  // With a limit of 10, a declared length of 10 passes and 11 does not. A chunked request declares
  // no length (MakeRequest sets -1), so its 1000 bytes go through.
  Handler handler = Chain({BodyLimitStage(10)}, Echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParts parts;
    parts.body = std::string(c.body_size, 'x');
    parts.chunked = c.chunked;
    Request request = MakeRequest(parts);
    RecordingReply reply;
    std::string logs = CaptureLogs([&] { RunToEnd(handler, reply, request); });
    EXPECT_EQ(reply.status, c.want_status);
    auto lines = LinesWith(logs, "request entity too large");
    if (c.want_status == 413) {
      EXPECT_EQ(reply.body, "");
      ASSERT_EQ(lines.size(), 1u) << logs;
      EXPECT_TRUE(
          lines[0].ends_with("request entity too large, limit is 10, but got 11, rejected with code 413"));
    } else {
      // Echo returns what it read, so equal sizes show that the stage passed the body on whole.
      EXPECT_EQ(reply.body.size(), c.body_size);
      EXPECT_TRUE(lines.empty()) << logs;
    }
  }
}

TEST(DecompressionStage, OpensGzipAnnouncedByTheFirstContentEncoding) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int want_status;
    std::string want_body;
  };
  const std::string packed = Gzip("hello, gateway");
  // The match is a case-sensitive search for "gzip" within the first header value: "x-gzip" is
  // unpacked, while "GZIP" and a leading "br" leave the body as it came. Concatenated gzip members
  // are read as one text, "ab" and "cd" giving "abcd". Data that does not start as gzip, an empty
  // body included, is answered with 400.
  const Case cases[] = {
      {"gzip", {{"Content-Encoding", "gzip"}}, packed, 200, "hello, gateway"},
      {"substring of the first value", {{"Content-Encoding", "x-gzip"}}, packed, 200, "hello, gateway"},
      {"two members", {{"Content-Encoding", "gzip"}}, Gzip("ab") + Gzip("cd"), 200, "abcd"},
      {"only the first value counts",
       {{"Content-Encoding", "br"}, {"Content-Encoding", "gzip"}},
       "raw",
       200,
       "raw"},
      {"case-sensitive", {{"Content-Encoding", "GZIP"}}, packed, 200, packed},
      {"not gzip data", {{"Content-Encoding", "gzip"}}, "plain text", 400, ""},
      {"empty body", {{"Content-Encoding", "gzip"}}, "", 400, ""},
  };
  Handler handler = Chain({DecompressionStage()}, Echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParts parts = RequestParts::WithHeaders(c.headers);
    parts.body = c.body;
    Request request = MakeRequest(parts);
    RecordingReply reply;
    std::exception_ptr failure;
    std::string logs = CaptureLogs([&] { failure = RunToEnd(handler, reply, request); });
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(reply.status, c.want_status);
    // For the 400 cases an empty body also proves that Echo did not run, as it would have written
    // at least "-".
    EXPECT_EQ(reply.body, c.want_body);
    EXPECT_EQ(logs, "") << "nothing is logged";
  }
}

TEST(DecompressionStage, CorruptStreamFailsTheRead) {
  std::string packed = Gzip(std::string(4096, 'q'));
  // The damage sits behind the start of the stream, so the stage's 400 for data that is not gzip
  // does not apply and the error surfaces only while the handler reads. The next line also cuts
  // off the last four bytes, which hold the length field of the gzip trailer.
  packed[packed.size() / 2] ^= 0x55;
  packed.resize(packed.size() - 4);
  RequestParts parts = RequestParts::WithHeaders({{"Content-Encoding", "gzip"}});
  parts.body = packed;
  Request request = MakeRequest(parts);
  RecordingReply reply;
  std::exception_ptr failure = RunToEnd(Chain({DecompressionStage()}, Echo), reply, request);
  EXPECT_NE(failure, nullptr) << "the handler's read reports the broken stream";
}

TEST(RecoveryStage, FailureBecomes500WithTheFailureAndStackLogged) {
  // Alone, and with the request statistics inside it in the same frame.
  telemetry::RequestStats stats("recovery-test");
  for (Stage recovery : {RecoveryStage(), RecoveryAndStatsStage(stats)}) {
    Handler handler = Chain({recovery}, [](ReplyWriter&, Request&) -> asio::awaitable<void> {
      // Suspending first makes the exception come out of a resumed coroutine rather than out of
      // the handler's first run.
      co_await Yield();
      throw std::runtime_error("kaput");
    });
    Request request = MakeRequest();
    RecordingReply reply;
    std::exception_ptr failure;
    std::string logs = CaptureLogs([&] { failure = RunToEnd(handler, reply, request); });
    EXPECT_EQ(failure, nullptr) << "the failure goes no further";
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    // Three empty fields lie between the level and the source position.
    EXPECT_NE(logs.find("\terror\t\t\t\trecoverystage.cpp:"), std::string::npos) << logs;
    EXPECT_NE(logs.find("(/vantor/getBaseGoodsStandClassify - 127.0.0.1:40000) kaput\n\t"), std::string::npos)
        << "the failure value, a line feed, then the stack trace";
  }
}

// Sums "drops: N" over the statistics lines in `logs`.
int SumDrops(const std::string& logs) {
  int drops = 0;
  constexpr std::string_view kKey = "drops: ";
  // Each search resumes one character after the previous hit, so it finds the next one. atoi stops
  // at the first non-digit: "drops: 12, avg" adds 12. Without a hit the sum is 0.
  for (std::size_t at = logs.find(kKey); at != std::string::npos; at = logs.find(kKey, at + 1))
    drops += std::atoi(logs.c_str() + at + kKey.size());
  return drops;
}

TEST(BreakerStage, RouteThatKeepsFailingIsCutOffWithDroppedEntries) {
  // Alone, and behind a connection limit in the same frame; each with breakers of its own.
  for (bool with_limit : {false, true}) {
    ManualClock clock;
    // The fixed seed makes the breaker's random choices, and so the counts below, repeatable.
    breaker::Registry breakers({.clock = &clock, .seed = 17});
    int replies_503 = 0;
    int handler_runs = 0;
    bool flushed = false;
    std::string logs;
    {
      CapturedOutput output;
      telemetry::RequestStats stats = StatsOn(clock, "breaker-test");
      // Requests run one at a time, so the limit of 10 is never reached and a 503 can only come
      // from the breaker.
      Stage stage = with_limit ? ConnectionLimitAndBreakerStage(10, breakers, "POST", "/always/fails", stats)
                               : BreakerStage(breakers, "POST", "/always/fails", stats);
      Handler handler = Chain({stage}, [&](ReplyWriter& w, Request&) -> asio::awaitable<void> {
        ++handler_runs;
        w.WriteHeader(500);
        co_return;
      });
      // The clock stands still throughout the loop, so no earlier failure ages out of the
      // breaker's view. Nothing sleeps on the clock either, which is why plain RunToEnd is enough.
      for (int i = 0; i < 200; ++i) {
        Request request = MakeRequest(RequestParts::WithHeaders({{"User-Agent", "probe"}}), clock);
        RecordingReply reply;
        RunToEnd(handler, reply, request);
        if (reply.status == 503) ++replies_503;
      }
      clock.Advance(1min);  // the statistics' minute ends
      flushed = output.WaitFor("(breaker-test) - qps");
      logs = output.Finish();
    }
    ASSERT_TRUE(flushed) << logs;
    EXPECT_GT(replies_503, 100) << "most requests are turned away once failures dominate" << with_limit;
    // The handler answers 500 and never 503, so each request either ran it or was turned away by
    // the breaker.
    EXPECT_EQ(handler_runs + replies_503, 200);
    EXPECT_GE(handler_runs, 6) << "the first outcomes always pass";
    auto dropped =
        LinesWith(logs, "[http] dropped, /vantor/getBaseGoodsStandClassify - 127.0.0.1:40000 - probe");
    // The log lines and the drop count in the statistics must both agree with the replies the
    // client saw.
    EXPECT_EQ(dropped.size(), static_cast<std::size_t>(replies_503));
    EXPECT_NE(dropped.at(0).find("breakerstage.cpp:"), std::string::npos) << dropped[0];
    EXPECT_EQ(SumDrops(logs), replies_503) << logs;
  }
}

// A shedder that rejects everything.
class RejectAll final : public Shedder {
 public:
  Result<ShedderPromise> Allow(std::source_location) override { return Error("service overloaded"); }

 private:
  // Has nothing to record, because Allow never hands out a promise.
  void Finish(SteadyClock::time_point, bool) noexcept override {}
};

TEST(SheddingStage, CountsTotalPassAndDrop) {
  ManualClock clock;
  // Never started, so no periodic report can reset the counts before the test takes them, and the
  // empty CPU source is not needed.
  SheddingStat counters("api-test", 1h, {}, clock);
  RecordingReply rejected;
  bool flushed = false;
  std::string logs;
  {
    CapturedOutput output;
    telemetry::RequestStats stats = StatsOn(clock, "shedding-test");
    // Captured by reference: the loop below changes what the same handler answers from one request
    // to the next.
    int status = 200;
    Handler accepting = Chain({SheddingStage(std::make_shared<AcceptAllShedder>(), stats, counters)},
                              [&](ReplyWriter& w, Request&) -> asio::awaitable<void> {
                                w.WriteHeader(status);
                                co_return;
                              });
    Handler rejecting = Chain({SheddingStage(std::make_shared<RejectAll>(), stats, counters)}, Echo);
    for (int s : {200, 404, 503}) {
      status = s;
      Request request = MakeRequest();
      RecordingReply reply;
      RunToEnd(accepting, reply, request);
    }
    Request request = MakeRequest();
    RunToEnd(rejecting, rejected, request);
    clock.Advance(1min);
    flushed = output.WaitFor("(shedding-test) - qps");
    logs = output.Finish();
  }
  ASSERT_TRUE(flushed) << logs;
  EXPECT_EQ(rejected.status, 503);
  EXPECT_EQ(rejected.body, "");
  SheddingCounts counts = counters.TakeCounts();
  // Three accepted requests and one rejected make 4. Of the accepted ones 200 and 404 count as
  // passed, while the 503 adds to neither pass nor drop.
  EXPECT_EQ(counts.total, 4);
  EXPECT_EQ(counts.pass, 2) << "a 503 from further in counts in total only";
  EXPECT_EQ(counts.drop, 1);
  EXPECT_EQ(LinesWith(logs, "[http] dropped, ").size(), 1u) << logs;
  // The request statistics count just the shedder's rejection as a drop, not the 503 that the
  // handler chose.
  EXPECT_EQ(SumDrops(logs), 1);
  EXPECT_EQ(counters.TakeCounts().total, 0) << "taking resets";
}

TEST(RequestStatsStage, CountsFailingRequestsToo) {
  // The two stages, and both in one frame: one failing request of 30 ms each.
  ManualClock clock;
  std::vector<int> statuses;
  bool flushed = false;
  std::string logs;
  {
    CapturedOutput output;
    telemetry::RequestStats stats = StatsOn(clock, "stats-stage");
    telemetry::RequestStats fused_stats = StatsOn(clock, "stats-fused");
    Handler failing = [&clock](ReplyWriter&, Request&) -> asio::awaitable<void> {
      co_await Sleep(clock, 30ms);
      throw std::runtime_error("fails after 30ms");
    };
    // Recovery stands outside the statistics, so the exception passes through the timing on its
    // way to becoming a 500.
    for (const Handler& handler : {Chain({RecoveryStage(), RequestStatsStage(stats)}, failing),
                                   Chain({RecoveryAndStatsStage(fused_stats)}, failing)}) {
      Request request = MakeRequest({}, clock);
      RecordingReply reply;
      // The handler sleeps on the manual clock, so the loop has to be run by the variant that
      // moves it; RunToEnd would never let the 30 ms pass.
      RunToEndOn(clock, handler, reply, request);
      statuses.push_back(reply.status);
    }
    clock.Advance(1min);
    // Both reports must be in the log before the capture ends; they come from separate statistics
    // objects, in no order the test relies on.
    flushed = output.WaitFor("(stats-stage) - qps") && output.WaitFor("(stats-fused) - qps");
    logs = output.Finish();
  }
  ASSERT_TRUE(flushed) << logs;
  EXPECT_EQ(statuses, (std::vector<int>{500, 500}));
  for (std::string_view name : {"stats-stage", "stats-fused"}) {
    // One request in a minute is about 0.017 per second, printed as 0.0. With a single sample of
    // 30 ms the average and all percentiles are equal.
    auto lines = LinesWith(logs, "(" + std::string(name) +
                                     ") - qps: 0.0/s, drops: 0, avg time: 30.0ms, med: 30.0ms, 90th: 30.0ms");
    EXPECT_EQ(lines.size(), 1u) << logs;
  }
}

}  // namespace
}  // namespace vantor::httpserver
