/*
 * Checks the access-log stages and AppendRequestDump against exact text. A stage test builds a
 * Request, puts the handler from Answer behind the stage by way of RunAndCapture, and searches the
 * log text captured meanwhile. Time comes from a ManualClock that moves when the handler is
 * called, so durations such as 12.3ms are exact. Entry fields are separated by tabs, so a run of
 * tabs in an expected string stands for empty fields. The dump test calls AppendRequestDump
 * directly, without a stage.
 */
#include <gtest/gtest.h>

#include "lib/httpserver/accesslog.h"
#include "lib/httpserver/requestdump.h"
#include "lib/httpserver/tests/stagetestsupport.h"

namespace vantor::httpserver {
namespace {

using namespace std::chrono_literals;
using stagetest::CaptureLogs;
using stagetest::LinesWith;
using stagetest::MakeRequest;
using stagetest::RecordingReply;
using stagetest::RequestParts;
using stagetest::RunToEnd;

// A handler that reads the whole body and answers with `status` and `reply_body`.
Handler Answer(int status, std::string reply_body = "") {
  return [status, reply_body](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body;
    // Reading comes first because the dumps show the body the handler read; the limit of 1 MiB is
    // far above the bodies used here.
    co_await ReadUpTo(r.Body(), body, 1 << 20);
    // A status of 0 leaves the status unset, which lets a test see what the stage logs in that
    // case.
    if (status != 0) w.WriteHeader(status);
    if (!reply_body.empty()) co_await w.Write(reply_body);
  };
}

// Runs `inner` behind the access-log stage that `make_stage` makes, on a clock that moves
// by `elapsed` while `inner` runs: the request takes exactly that long.
std::string RunAndCapture(Stage (*make_stage)(AccessLogOptions), std::chrono::nanoseconds elapsed,
                          const Handler& inner, Request& request) {
  ManualClock clock;
  AccessLogOptions options;
  options.clock = &clock;
  // This is a plain function, not a coroutine: the clock moves as soon as the stage calls it, and
  // the awaitable of `inner` is passed on. The stage has to read its start time before that call
  // for `elapsed` to show up. The captured references stay valid because the chain is run to its
  // end before this function returns.
  Handler timed = [&clock, elapsed, &inner](ReplyWriter& w, Request& r) {
    clock.Advance(elapsed);
    return inner(w, r);
  };
  Handler handler = Chain({make_stage(options)}, timed);
  RecordingReply reply;
  return CaptureLogs([&] { RunToEnd(handler, reply, request); });
}

TEST(BriefAccessLog, EntryContentLevelAndDuration) {
  struct Case {
    const char* name;
    RequestParts parts;
    int status;
    const char* want_content;
    const char* want_level;
  };
  RequestParts plain = RequestParts::WithHeaders({{"User-Agent", "curl/8"}});
  plain.target = "/vantor/getBaseGoodsStandClassify?x=1";
  RequestParts forwarded =
      RequestParts::WithHeaders({{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}, {"User-Agent", "ua"}});
  RequestParts no_agent;
  // Statuses 413 and 404 still log at "info". The forwarded case expects the whole X-Forwarded-For
  // value, both addresses, in place of the peer's address, and a missing agent leaves the entry
  // ending in "- ".
  const Case cases[] = {
      {"as sent, with agent", plain, 200,
       "[HTTP] POST - 200 - /vantor/getBaseGoodsStandClassify?x=1 - 127.0.0.1:40000 - curl/8", "info"},
      {"no status set is 200", plain, 0,
       "[HTTP] POST - 200 - /vantor/getBaseGoodsStandClassify?x=1 - 127.0.0.1:40000 - curl/8", "info"},
      {"forwarded address", forwarded, 413,
       "[HTTP] POST - 413 - /vantor/getBaseGoodsStandClassify - 10.1.1.1, 10.2.2.2 - ua", "info"},
      {"no agent", no_agent, 404,
       "[HTTP] POST - 404 - /vantor/getBaseGoodsStandClassify - 127.0.0.1:40000 - ", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = MakeRequest(c.parts);
    std::string logs = RunAndCapture(BriefAccessLogStage, 12300us, Answer(c.status), request);
    auto lines = LinesWith(logs, "[HTTP]");
    ASSERT_EQ(lines.size(), 1u) << logs;
    // Plain: time, level, duration, trace, span, content.
    EXPECT_NE(lines[0].find(std::string("\t") + c.want_level + "\t12.3ms\t\t\t" + c.want_content),
              std::string::npos)
        << lines[0];
    // Nothing may follow the content, so a request dump after one of these entries would fail
    // here.
    EXPECT_TRUE(lines[0].ends_with(c.want_content)) << lines[0];
  }
}

TEST(BriefAccessLog, SlowEntryOnlyAboveHalfASecondAndFirst) {
  // The limit itself is not slow: 500ms gives no slow entry, 501ms gives one.
  for (auto [elapsed, slow] : {std::pair{500ms, false}, std::pair{501ms, true}}) {
    Request request = MakeRequest(RequestParts::WithHeaders({{"User-Agent", "ua"}}));
    std::string logs = RunAndCapture(BriefAccessLogStage, elapsed, Answer(200), request);
    auto slow_lines = LinesWith(logs, "slowcall");
    ASSERT_EQ(slow_lines.size(), slow ? 1u : 0u) << logs;
    if (slow) {
      EXPECT_NE(
          slow_lines[0].find("\tslow\t501.0ms\t\t\t[HTTP] POST - 200 - /vantor/getBaseGoodsStandClassify - "
                             "127.0.0.1:40000 - ua - slowcall(501.0ms)"),
          std::string::npos)
          << slow_lines[0];
      // Both entries are in the same captured text, so comparing positions gives their order.
      EXPECT_LT(logs.find("slowcall"), logs.find("\tinfo\t")) << "the slow entry comes first";
    }
  }
}

TEST(BriefAccessLog, ServerErrorsCarryTheCutRequestDumpWithCredentialsMasked) {
  // Both credentials contain the word "secret", so the single search at the end covers the two
  // headers.
  RequestParts parts =
      RequestParts::WithHeaders({{"Authorization", "Bearer secret-token"}, {"Cookie", "sid=secret"}});
  // With 2000 body bytes the dump is longer than the 1024 bytes expected below, so the cut falls
  // inside the body.
  parts.body = std::string(2000, 'b');
  Request request = MakeRequest(parts);
  std::string logs = RunAndCapture(BriefAccessLogStage, 1ms, Answer(503), request);
  std::string head = "\terror\t1.0ms\t\t\t";
  std::size_t at = logs.find(head);
  ASSERT_NE(at, std::string::npos) << logs;
  std::string content = logs.substr(at + head.size());
  content.pop_back();  // the entry's line end
  std::string prefix = "[HTTP] POST - 503 - /vantor/getBaseGoodsStandClassify - 127.0.0.1:40000 - \n";
  // The prefix is looked for anywhere in the content, which leaves room for text between the tabs
  // and the message.
  ASSERT_NE(content.find(prefix), std::string::npos) << content;
  std::string dump = content.substr(content.find(prefix) + prefix.size());
  EXPECT_EQ(dump.size(), 1024u);
  EXPECT_TRUE(dump.starts_with("POST /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gateway.test\r\n"))
      << dump;
  EXPECT_NE(dump.find("Authorization: " + std::string(kMaskedValue) + "\r\n"), std::string::npos);
  EXPECT_EQ(logs.find("secret"), std::string::npos) << "credentials never reach the log";
  EXPECT_NE(dump.find("\r\n\r\nbbbb"), std::string::npos) << "the body the handler read follows the headers";
}

TEST(DetailedAccessLog, ShowsPeerDurationDumpAndReplyBody) {
  struct Case {
    const char* name;
    int status;
    std::string reply_body;
    const char* want_level;
  };
  const Case cases[] = {
      {"reply body shown", 200, "{\"ok\":1}", "info"},
      {"no reply body, no <= part", 204, "", "info"},
      {"server error", 500, "oops", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParts parts =
        RequestParts::WithHeaders({{"X-Forwarded-For", "10.9.9.9"}, {"Content-Type", "text/plain"}});
    parts.body = "hello";
    Request request = MakeRequest(parts);
    std::string logs = RunAndCapture(DetailedAccessLogStage, 2500us, Answer(c.status, c.reply_body), request);
    // The duration field stays empty here because the duration is part of the content. From status
    // 500 on, the content begins with the source file's name, which the other cases don't expect.
    std::string want =
        std::string("\t") + c.want_level + "\t\t\t\t" + (c.status >= 500 ? "accesslog.cpp:" : "");
    EXPECT_NE(logs.find(want), std::string::npos) << logs;
    // Unlike the brief entry, this one keeps the peer's address although X-Forwarded-For is set.
    // The dump lists Content-Type first, the reverse of the order in which the headers were given.
    std::string content =
        "[HTTP] POST - " + std::to_string(c.status) +
        " - 127.0.0.1:40000 - 2.5ms\n=> POST /vantor/getBaseGoodsStandClassify HTTP/1.1\r\n"
        "Host: gateway.test\r\nContent-Type: text/plain\r\nX-Forwarded-For: 10.9.9.9\r\n\r\nhello\n";
    if (!c.reply_body.empty()) content += "<= " + c.reply_body;
    EXPECT_NE(logs.find(content), std::string::npos) << logs;
    // With a reply body, the first "<=" must also be the first "<= ", so no bare mark comes
    // earlier; without one, the mark must be missing altogether.
    EXPECT_EQ(logs.find("<="), c.reply_body.empty() ? std::string::npos : logs.find("<= "));
  }
}

// The copy of a body is reused by the next request on the thread: nothing of an earlier,
// longer body may show in a later entry.
TEST(DetailedAccessLog, LaterRequestShowsOnlyItsOwnBody) {
  // The order matters: each body is shorter than the one before, so leftover bytes would show
  // behind the new body, and the empty one would show them alone.
  const char* bodies[] = {"first-and-longer-body", "2nd", ""};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    RequestParts parts;
    parts.body = body;
    Request request = MakeRequest(parts);
    std::string logs = RunAndCapture(DetailedAccessLogStage, 1ms, Answer(200), request);
    std::size_t headers_end = logs.find("\r\n\r\n");
    ASSERT_NE(headers_end, std::string::npos) << logs;
    // Skips the four bytes of the blank line that ends the headers. The handler sends no reply
    // body, so only line ends can follow the request's body.
    std::string shown = logs.substr(headers_end + 4);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    EXPECT_EQ(shown, body);
  }
}

TEST(RequestDump, Http1TextForm) {
  struct Case {
    const char* name;
    RequestParts parts;
    bool close;
    std::string want;
  };
  RequestParts sorted =
      RequestParts::WithHeaders({{"Zeta", "z"}, {"Accept", "a1"}, {"Accept", "a2"}, {"Appid", "7"}});
  sorted.body = "x=1";
  RequestParts chunked = RequestParts::WithHeaders({{"Proxy-Authorization", "Basic abc"}});
  chunked.chunked = true;
  // These 17 bytes make the chunk size hexadecimal 11 in the expected dump, which tells it apart
  // from a decimal size.
  chunked.body = "0123456789abcdefX";
  RequestParts empty_chunked;
  empty_chunked.chunked = true;
  const Case cases[] = {
      {"headers sorted, values in order", sorted, false,
       "POST /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gateway.test\r\nAccept: a1\r\nAccept: a2\r\n"
       "Appid: 7\r\nZeta: z\r\n\r\nx=1"},
      {"chunked again, close, masked", chunked, true,
       "POST /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gateway.test\r\nTransfer-Encoding: "
       "chunked\r\n"
       "Connection: close\r\nProxy-Authorization: [masked]\r\n\r\n11\r\n0123456789abcdefX\r\n0\r\n\r\n"},
      {"empty chunked body", empty_chunked, false,
       "POST /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gateway.test\r\nTransfer-Encoding: "
       "chunked\r\n"
       "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = MakeRequest(c.parts);
    // The flag is set on a copy of the head, and the new request shares the body and context of
    // the first.
    auto head = std::make_shared<RequestHead>(request.Head());
    head->close = c.close;
    // The header is added along with the flag, yet the expected text has a single "Connection:
    // close" line, so the dump must not print it twice.
    if (c.close) head->header.Add("Connection", "close");
    Request closing(head, request.SharedBody(), request.Ctx());
    std::string dump;
    AppendRequestDump(dump, closing, c.parts.body);
    EXPECT_EQ(dump, c.want);
  }

  // Only the start of a long body kept: a chunked one still shows the whole size.
  Request request = MakeRequest(chunked);
  std::string dump;
  // The real size of 5000 is written as hexadecimal 1388 although four bytes follow. The closing
  // "0" chunk is left out, since the body shown is incomplete.
  AppendRequestDump(dump, request, "0123", 5000);
  EXPECT_TRUE(dump.ends_with("[masked]\r\n\r\n1388\r\n0123")) << dump;
}

}  // namespace
}  // namespace vantor::httpserver
