/*
 * Tests the time-out stage, which runs the inner chain against a buffered reply and context of its
 * own and copies the result to the real reply only if the chain ends in time. The cases cover
 * normal completion, a missed deadline, a client that goes away, websocket upgrades and failures
 * inside the chain. A handler may outlive the reply, so tests with a slow one keep running the
 * loop until it has ended and then check what its late calls returned. Most timing runs on a
 * manual clock, which makes the moment of the reply exact.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lib/httpserver/bufferingwriter.h"
#include "lib/httpserver/stages.h"
#include "lib/httpserver/tests/stagetestsupport.h"
#include "lib/httpserver/timeoutstage.h"

namespace vantor::httpserver {
namespace {

using namespace std::chrono_literals;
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

TEST(TimeoutStage, CompletionCopiesHeadersStatusAndBodyInOnePiece) {
  Handler handler = Chain({TimeoutStage(1s)}, [](ReplyWriter& w, Request&) -> asio::awaitable<void> {
    w.Header().Add("X-A", "new1");
    w.Header().Add("X-A", "new2");
    w.WriteHeader(201);
    co_await w.Write("ab");
    co_await w.Write("cd");
  });
  // The real reply already has headers. A name the handler sets replaces the old values, here
  // "old" by "new1" and "new2", and names it does not touch stay.
  RecordingReply reply;
  reply.header.Set("X-A", "old");
  reply.header.Set("X-Outer", "kept");
  Request request = MakeRequest();
  ASSERT_EQ(RunToEnd(handler, reply, request), nullptr);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "abcd");
  EXPECT_EQ(reply.header.Values("X-A"), (std::vector<std::string_view>{"new1", "new2"}));
  EXPECT_EQ(reply.header.Get("X-Outer"), "kept");
}

// A body handed over whole is not copied: the real reply is written from the handler's
// own storage. A body handed over behind other bytes is appended to them.
TEST(TimeoutStage, AHandedOverBodyReachesTheRealReplyUncopied) {
  // At 1 MiB the text is far beyond a string's inline storage, so moving the string keeps its
  // address. The pointer comparison below depends on that.
  const std::string large(1 << 20, 'x');
  for (const bool behind_other_bytes : {false, true}) {
    SCOPED_TRACE(behind_other_bytes);
    const char* handed = nullptr;
    std::string left_with_handler;
    Handler handler = Chain({TimeoutStage(1s)}, [&](ReplyWriter& w, Request&) -> asio::awaitable<void> {
      if (behind_other_bytes) co_await w.Write("head:");
      // A copy in the handler's own storage, whose address is noted before WriteBuffer may take it
      // away.
      std::string body = large;
      handed = body.data();
      IoResult result = co_await w.WriteBuffer(body);
      EXPECT_EQ(result.bytes, large.size());
      // Saved because body is gone with the coroutine by the time of the checks: empty if the
      // storage was taken, complete if it was copied.
      left_with_handler = body;
    });
    RecordingReply reply;
    Request request = MakeRequest();
    ASSERT_EQ(RunToEnd(handler, reply, request), nullptr);
    EXPECT_EQ(reply.status, 200);
    // Even with "head:" written first, the real reply gets a single write.
    ASSERT_EQ(reply.writes.size(), 1u);
    if (behind_other_bytes) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
      EXPECT_TRUE(reply.body == "head:" + large);
      EXPECT_TRUE(left_with_handler == large) << "a copy was made; the handler keeps its buffer";
    } else {
      EXPECT_TRUE(reply.body == large);
      // Only the address is compared; the storage it named may be gone by now.
      EXPECT_EQ(reply.writes[0], handed);
      EXPECT_EQ(left_with_handler, "");
    }
  }
}

TEST(TimeoutStage, InnerContextCarriesTheDeadlineAndNoStatusMeans200) {
  ManualClock clock;
  std::optional<SteadyClock::time_point> seen;
  Handler handler = Chain({TimeoutStage(2s)}, [&](ReplyWriter&, Request& r) -> asio::awaitable<void> {
    seen = r.Ctx().Deadline();
    co_return;
  });
  RecordingReply reply;
  Request request = MakeRequest({}, clock);
  ASSERT_EQ(RunToEndOn(clock, handler, reply, request), nullptr);
  // The handler ends without waiting, so the clock has not moved and Now() is still the stage's
  // start.
  EXPECT_EQ(seen, clock.Now() + 2s) << "two seconds from the stage's start, on the request's clock";
  EXPECT_FALSE(request.Ctx().Deadline().has_value()) << "the caller's request is left as it was";
  EXPECT_EQ(reply.status, 200);
}

// A handler that sets a header, takes 300 ms of `clock`'s time (outliving the time-out),
// then tries to write.
struct SlowHandler {
  const Clock& clock;
  // Shared with the running coroutine, which fills in both results long after the stage has
  // replied. The test reads them through its own SlowHandler.
  std::shared_ptr<std::string> late_write_error = std::make_shared<std::string>();
  std::shared_ptr<ContextError> ctx_error_after = std::make_shared<ContextError>(ContextError::kNone);

  Handler operator()() const {
    // Captures the pointers by value and the clock by reference instead of this, so the handler
    // does not need the SlowHandler to live on, but it does need the clock.
    return [&clock = clock, late = late_write_error, err = ctx_error_after](
               ReplyWriter& w, Request& r) -> asio::awaitable<void> {
      w.Header().Set("X-Handler", "yes");
      co_await Sleep(clock, 300ms);
      IoResult result = co_await w.Write("too late");
      *late = result.error.message();
      w.WriteHeader(200);  // ignored after the time-out
      *err = r.Ctx().Err();
    };
  }
};

TEST(TimeoutStage, DeadlineGives503AndDropsWhatTheHandlerBuffered) {
  ManualClock clock;
  SlowHandler slow{clock};
  Handler handler = Chain({TimeoutStage(50ms)}, slow());
  RecordingReply reply;
  Request request = MakeRequest({}, clock);
  const auto start = clock.Now();
  std::optional<SteadyClock::duration> replied_after;
  std::exception_ptr failure;
  std::string logs = CaptureLogs([&] {
    asio::io_context loop(1);
    // This callback runs when the stage's own coroutine ends. The handler goes on as a separate
    // task on the same loop, so the two finish at different times: 50 ms and 300 ms.
    asio::co_spawn(loop, handler(reply, request), [&](std::exception_ptr e) {
      failure = e;
      replied_after = clock.Now() - start;
    });
    RunLoopOn(clock, loop);
  });
  EXPECT_EQ(failure, nullptr);
  EXPECT_EQ(replied_after, 50ms) << "the reply goes out at the deadline, not when the handler ends";
  EXPECT_EQ(clock.Now() - start, 300ms) << "the loop ran the inner task to its end";
  EXPECT_EQ(reply.status, 503);
  // The handler's late WriteHeader(200) must not get through to the real reply, and the last check
  // makes sure that it is not logged as a superfluous call either.
  EXPECT_EQ(reply.status_calls, 1);
  EXPECT_EQ(reply.body, kTimeoutBody);
  EXPECT_FALSE(reply.header.Has("X-Handler"));
  EXPECT_EQ(*slow.late_write_error, kHandlerTimeout);
  EXPECT_NE(*slow.ctx_error_after, ContextError::kNone) << "the inner context ends with the stage";
  EXPECT_TRUE(LinesWith(logs, "superfluous").empty()) << logs;
}

TEST(TimeoutStage, HandlerEndingAfterTheDeadlineStillGets503) {
  // It blocks past its deadline and answers before the stage's timer has run, as a
  // handler does whose backend call was cut short by the deadline.
  ManualClock clock;
  Handler handler = Chain({TimeoutStage(30ms)}, [&](ReplyWriter& w, Request&) -> asio::awaitable<void> {
    // Moves time by 60 ms without giving up the loop, so the 30 ms deadline passes while the stage
    // has no chance to act on it. When the handler returns, its 400 is complete, yet the stage
    // must go by the deadline and discard it.
    clock.Advance(60ms);
    w.WriteHeader(400);
    co_await w.Write("error: context deadline exceeded");
  });
  RecordingReply reply;
  Request request = MakeRequest({}, clock);
  ASSERT_EQ(RunToEndOn(clock, handler, reply, request), nullptr);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, kTimeoutBody);
}

TEST(TimeoutStage, ClientGoingAwayGives499) {
  ManualClock clock;
  SlowHandler slow{clock};
  Handler handler = Chain({TimeoutStage(5s)}, slow());
  RecordingReply reply;
  Request request = MakeRequest({}, clock);
  asio::io_context loop(1);
  asio::co_spawn(loop, handler(reply, request), asio::detached);
  // Runs what is ready without moving the clock, which leaves the handler parked in its 300 ms
  // sleep.
  loop.poll();
  EXPECT_EQ(reply.status, 0) << "waiting for the handler";
  // From another thread, as a connection's reader notices it.
  std::thread([&] { request.Ctx().Scope()->Cancel(ContextError::kCanceled); }).join();
  // The join above means the cancellation is complete before the loop is polled again. The clock
  // has not moved, so the 499 cannot stem from the 5 s deadline.
  loop.restart();
  loop.poll();
  EXPECT_EQ(reply.status, 499) << "at once, before the handler ends";
  EXPECT_EQ(reply.body, kTimeoutBody);
  // Lets the handler finish while the reply, the request and the clock it depends on still exist,
  // and so fills in the results checked next.
  RunLoopOn(clock, loop);
  EXPECT_EQ(*slow.late_write_error, kHandlerTimeout);
  // The client's reason for ending is handed on to the inner context rather than replaced by a
  // deadline error.
  EXPECT_EQ(*slow.ctx_error_after, ContextError::kCanceled);
}

TEST(TimeoutStage, WebsocketUpgradeIsNeverTimedOut) {
  ManualClock clock;
  // Starts with a value, so finding it empty afterwards proves that the handler ran and saw no
  // deadline.
  std::optional<SteadyClock::time_point> seen = clock.Now();
  Handler handler = Chain({TimeoutStage(20ms)}, [&](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    seen = r.Ctx().Deadline();
    // Four times the stage's 20 ms, so a time-out that still applied would show as a 503.
    co_await Sleep(clock, 80ms);
    co_await w.Write("upgraded");
  });
  RecordingReply reply;
  Request request = MakeRequest(RequestParts::WithHeaders({{"Upgrade", "websocket"}}), clock);
  ASSERT_EQ(RunToEndOn(clock, handler, reply, request), nullptr);
  EXPECT_FALSE(seen.has_value());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "upgraded");
}

TEST(TimeoutStage, FailureOfTheInnerChainIsRaisedOnTheRequestTask) {
  Handler handler = Chain({TimeoutStage(1s)}, [](ReplyWriter&, Request&) -> asio::awaitable<void> {
    // The exception is thrown only after a suspension, when the stage is already waiting for the
    // inner task.
    co_await Yield();
    throw std::runtime_error("boom");
  });
  RecordingReply reply;
  Request request = MakeRequest();
  std::exception_ptr failure = RunToEnd(handler, reply, request);
  ASSERT_NE(failure, nullptr);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  // The stage writes no reply of its own for a failure; that is left to whatever encloses it.
  EXPECT_EQ(reply.status, 0);
}

// A named function of its own, so that the log line has a caller to name that is not the handler's
// lambda.
void WriteStatusTwice(ReplyWriter& w) {
  w.WriteHeader(202);
  w.WriteHeader(500);
}

TEST(TimeoutStage, SecondStatusIsIgnoredAndNamesItsCaller) {
  Handler handler = Chain({TimeoutStage(1s)}, [](ReplyWriter& w, Request&) -> asio::awaitable<void> {
    WriteStatusTwice(w);
    co_return;
  });
  RecordingReply reply;
  RequestParts parts = RequestParts::WithHeaders({{"X-Forwarded-For", "10.0.0.9"}});
  parts.target = "/a?b=1";
  Request request = MakeRequest(parts);
  std::exception_ptr failure;
  std::string logs = CaptureLogs([&] { failure = RunToEnd(handler, reply, request); });
  ASSERT_EQ(failure, nullptr);
  EXPECT_EQ(reply.status, 202);
  auto lines = LinesWith(logs, "superfluous");
  ASSERT_EQ(lines.size(), 1u) << logs;
  EXPECT_NE(lines[0].find("\terror\t"), std::string::npos);
  EXPECT_NE(lines[0].find("(/a?b=1 - 10.0.0.9) http: superfluous response.WriteHeader call from "),
            std::string::npos);
  EXPECT_NE(lines[0].find("WriteStatusTwice"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(timeoutstagetest.cpp:"), std::string::npos) << lines[0];
}

TEST(TimeoutStage, FailureAfterTheStatusKeepsTheStatusAndTheBytesWritten) {
  // Recovery is the inner stage here, so its 500 goes to the buffered reply as a second status. It
  // is ignored like any other, 202 and "partial" stand, and the log names recoverystage.cpp as the
  // caller.
  Handler handler =
      Chain({TimeoutStage(1s), RecoveryStage()}, [](ReplyWriter& w, Request&) -> asio::awaitable<void> {
        w.WriteHeader(202);
        co_await w.Write("partial");
        throw std::runtime_error("late failure");
      });
  RecordingReply reply;
  Request request = MakeRequest();
  std::exception_ptr failure;
  std::string logs = CaptureLogs([&] { failure = RunToEnd(handler, reply, request); });
  ASSERT_EQ(failure, nullptr);
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "partial");
  EXPECT_EQ(LinesWith(logs, "late failure").size(), 1u) << logs;
  auto superfluous = LinesWith(logs, "superfluous response.WriteHeader call from");
  ASSERT_EQ(superfluous.size(), 1u) << logs;
  EXPECT_NE(superfluous[0].find("recoverystage.cpp:"), std::string::npos) << superfluous[0];
}

TEST(TimeoutStage, StatusOutsideTheValidRangeFailsAndBecomes500) {
  // The values lie just below and just above the HTTP status classes 1xx to 5xx.
  for (int code : {99, 600}) {
    Handler handler =
        Chain({TimeoutStage(1s), RecoveryStage()}, [code](ReplyWriter& w, Request&) -> asio::awaitable<void> {
          // Throws before a status is recorded, so the 500 that recovery then sets is the first
          // one and counts.
          w.WriteHeader(code);
          co_return;
        });
    RecordingReply reply;
    Request request = MakeRequest();
    std::exception_ptr failure;
    std::string logs = CaptureLogs([&] { failure = RunToEnd(handler, reply, request); });
    ASSERT_EQ(failure, nullptr);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(LinesWith(logs, "invalid WriteHeader code " + std::to_string(code)).size(), 1u) << logs;
  }
}

TEST(TimeoutStage, PushIsRefusedWhenTheRealReplyCannotPush) {
  Error pushed;
  Handler handler = Chain({TimeoutStage(1s)}, [&](ReplyWriter& w, Request&) -> asio::awaitable<void> {
    // RecordingReply overrides neither push nor flush, so the buffered reply has to report both as
    // unavailable instead of accepting a push it cannot deliver.
    pushed = w.Push("/style.css");
    EXPECT_FALSE(w.CanFlush());
    co_return;
  });
  RecordingReply reply;
  Request request = MakeRequest();
  ASSERT_EQ(RunToEnd(handler, reply, request), nullptr);
  EXPECT_EQ(pushed.message(), "feature not supported");
}

}  // namespace
}  // namespace vantor::httpserver
