#include <gtest/gtest.h>

#include <vector>

#include "lib/base/context.h"
#include "lib/base/manualclock.h"

namespace vantor {
namespace {

TEST(Context, BackgroundHasNothing) {
  Context ctx;
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Err(), ContextError::kNone);
  EXPECT_EQ(ctx.Span().TraceIdHex(), "");
  EXPECT_EQ(ctx.Span().SpanIdHex(), "");
}

TEST(Context, DeadlineKeepsTheEarlierAndExpiresOnTheContextsClock) {
  ManualClock clock;
  const auto now = clock.Now();
  Context a = Context(clock).WithDeadline(now + std::chrono::hours(1));
  Context b = a.WithCancel().WithDeadline(now + std::chrono::hours(2));
  EXPECT_EQ(*b.Deadline(), now + std::chrono::hours(1));
  EXPECT_EQ(&b.Time(), &clock) << "derived contexts keep the clock";
  Context c = b.WithDeadline(now + std::chrono::minutes(1));
  EXPECT_EQ(c.Err(), ContextError::kNone);

  clock.Advance(std::chrono::minutes(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(c.Err(), ContextError::kNone);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(c.Err(), ContextError::kDeadlineExceeded) << "due at its deadline";
  EXPECT_EQ(b.Err(), ContextError::kNone) << "deriving leaves the original unchanged";
  EXPECT_EQ(ContextErrorText(c.Err()), "context deadline exceeded");

  EXPECT_EQ(&Context().Time(), &RealClock());
  EXPECT_EQ(Context().WithDeadline(SteadyClock::now() - std::chrono::seconds(1)).Err(),
            ContextError::kDeadlineExceeded);
}

TEST(Context, CancellingAParentCancelsChildrenFirstCauseWins) {
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  int calls = 0;
  ContextError seen = ContextError::kNone;
  child.Scope()->OnCancel([&](ContextError why) {
    ++calls;
    seen = why;
  });
  parent.Scope()->Cancel(ContextError::kCanceled);
  parent.Scope()->Cancel(ContextError::kDeadlineExceeded);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, ContextError::kCanceled);
  EXPECT_EQ(child.Err(), ContextError::kCanceled);
  EXPECT_EQ(ContextErrorText(child.Err()), "context canceled");
  // A callback added after the end runs at once.
  EXPECT_EQ(child.Scope()->OnCancel([&](ContextError) { ++calls; }), 0u);
  EXPECT_EQ(calls, 2);
}

TEST(Context, RemovedCallbackDoesNotRun) {
  Context ctx = Context().WithCancel();
  bool ran = false;
  auto handle = ctx.Scope()->OnCancel([&](ContextError) { ran = true; });
  ctx.Scope()->RemoveCallback(handle);
  ctx.Scope()->Cancel(ContextError::kCanceled);
  EXPECT_FALSE(ran);
}

TEST(Context, CallbacksRunOnceInOrderWithoutTheRemovedOnes) {
  // Enough callbacks to spill over the ones a scope holds in itself, with one removed
  // on either side of that line.
  Context ctx = Context().WithCancel();
  std::vector<int> ran;
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < 5; ++i)
    handles.push_back(ctx.Scope()->OnCancel([&ran, i](ContextError) { ran.push_back(i); }));
  ctx.Scope()->RemoveCallback(handles[1]);
  ctx.Scope()->RemoveCallback(handles[3]);
  ctx.Scope()->Cancel(ContextError::kCanceled);
  ctx.Scope()->Cancel(ContextError::kDeadlineExceeded);
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 4}));

  // Registered after the end: runs at once with the first cause.
  ContextError seen = ContextError::kNone;
  EXPECT_EQ(ctx.Scope()->OnCancel([&](ContextError why) { seen = why; }), 0u);
  EXPECT_EQ(seen, ContextError::kCanceled);
}

TEST(Context, CancelAndDeadlineInOneStep) {
  Context parent = Context().WithCancel();
  const auto deadline = SteadyClock::now() + std::chrono::hours(1);
  Context ctx = parent.WithCancelAndDeadline(deadline);
  EXPECT_EQ(ctx.Deadline(), deadline);
  EXPECT_NE(ctx.Scope(), parent.Scope());
  EXPECT_EQ(
      parent.WithDeadline(deadline - std::chrono::minutes(1)).WithCancelAndDeadline(deadline).Deadline(),
      deadline - std::chrono::minutes(1))
      << "the earlier deadline stays";
  parent.Scope()->Cancel(ContextError::kCanceled);
  EXPECT_EQ(ctx.Err(), ContextError::kCanceled);
}

TEST(Context, SpanAndMetadata) {
  SpanContext span;
  span.trace_id[15] = 0xab;
  span.span_id[0] = 0x01;
  Context ctx = Context().WithSpan(span).WithMetadata("app", "a").WithMetadata("token", "t");
  EXPECT_EQ(ctx.Span().TraceIdHex(), "000000000000000000000000000000ab");
  EXPECT_EQ(ctx.Span().SpanIdHex(), "0100000000000000");
  ASSERT_EQ(ctx.Metadata().size(), 2u);
  EXPECT_EQ(ctx.Metadata()[1], (KeyValue{"token", "t"}));
}

}  // namespace
}  // namespace vantor
