#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/base/blockallocator.h"
#include "lib/base/context.h"
#include "lib/base/manualclock.h"
#include "lib/base/metadatalists.h"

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

// Replacing the span with the baggage, or the span with the metadata, keeps everything
// else the parent holds: its clock, deadline, scope and the part not replaced.
TEST(Context, SpanWithBaggageOrMetadataKeepsTheRest) {
  ManualClock clock;
  const auto deadline = clock.Now() + std::chrono::seconds(5);
  auto baggage = std::make_shared<const Baggage>(Baggage{{"user", "alice", ""}});
  const Context parent =
      Context(clock).WithCancelAndDeadline(deadline).WithBaggage(baggage).WithMetadata("app", "a");
  SpanContext span;
  span.trace_id[0] = 1;
  span.span_id[0] = 2;
  span.trace_state = "k=v";

  const Context with_baggage = parent.WithSpanAndBaggage(span, nullptr);
  const Context with_metadata = parent.WithSpanAndMetadata(span, {{"traceparent", "x"}});
  for (const Context* ctx : {&with_baggage, &with_metadata}) {
    EXPECT_EQ(&ctx->Time(), &clock);
    EXPECT_EQ(ctx->Deadline(), deadline);
    EXPECT_EQ(ctx->Scope(), parent.Scope());
    EXPECT_EQ(ctx->Span().trace_state, "k=v");
    EXPECT_EQ(ctx->Span().SpanIdHex(), "0200000000000000");
  }
  EXPECT_TRUE(with_baggage.Baggage().empty());
  EXPECT_EQ(with_baggage.Metadata(), parent.Metadata());
  EXPECT_EQ(with_metadata.SharedBaggage(), baggage);
  EXPECT_EQ(with_metadata.Metadata(), (std::vector<KeyValue>{{"traceparent", "x"}}));
  EXPECT_FALSE(parent.Span().IsValid()) << "the parent is unchanged";
}

// Derived contexts reuse the memory of contexts that ended on the same thread; what a
// new context holds must be only what it was given.
TEST(Context, ReusedMemoryCarriesNothingOver) {
  ManualClock clock;
  SpanContext span;
  span.trace_id[0] = 1;
  span.span_id[0] = 2;
  span.trace_state = "k=v";
  for (int i = 0; i < 3; ++i) {
    Context used = Context(clock)
                       .WithCancelAndDeadline(clock.Now() + std::chrono::seconds(1))
                       .WithSpan(span)
                       .WithMetadata(std::string(40, 'k'), std::string(60, 'v'));
  }
  const Context fresh = Context().WithMetadata("app", "a");
  EXPECT_EQ(&fresh.Time(), &RealClock());
  EXPECT_FALSE(fresh.Deadline().has_value());
  EXPECT_EQ(fresh.Scope(), nullptr);
  EXPECT_FALSE(fresh.Span().IsValid());
  EXPECT_TRUE(fresh.Span().trace_state.empty());
  EXPECT_EQ(fresh.Metadata(), (std::vector<KeyValue>{{"app", "a"}}));

  // A list taken for reuse holds an ended context's entries until overwritten.
  std::vector<KeyValue> reused = MetadataLists::Take();
  ASSERT_FALSE(reused.empty());
  EXPECT_EQ(reused[0].first, std::string(40, 'k'));
}

// A cancellation scope takes the memory of one that ended on the same thread; it starts
// live, with none of the old scope's callbacks, and is linked to its own parent only.
TEST(Context, ReusedScopeMemoryCarriesNothingOver) {
  auto parent = CancelScope::Make();
  auto other_parent = CancelScope::Make();
  int old_runs = 0;
  const void* old_address = nullptr;
  {
    auto old = CancelScope::Make(parent);
    old_address = old.get();
    old->OnCancel([&old_runs](ContextError) { ++old_runs; });
    old->Cancel(ContextError::kDeadlineExceeded);
    old->OnCancel([&old_runs](ContextError) { ++old_runs; });  // runs at once: already ended
  }
  ASSERT_EQ(old_runs, 2);
  auto fresh = CancelScope::Make(other_parent);
  EXPECT_EQ(static_cast<const void*>(fresh.get()), old_address) << "the ended scope's block is reused";
  EXPECT_EQ(fresh->Err(), ContextError::kNone);
  std::vector<ContextError> seen;
  fresh->OnCancel([&seen](ContextError why) { seen.push_back(why); });
  parent->Cancel(ContextError::kCanceled);
  EXPECT_EQ(fresh->Err(), ContextError::kNone) << "the old scope's parent does not reach the new one";
  other_parent->Cancel(ContextError::kDeadlineExceeded);
  EXPECT_EQ(fresh->Err(), ContextError::kDeadlineExceeded);
  EXPECT_EQ(seen, std::vector<ContextError>{ContextError::kDeadlineExceeded});
  EXPECT_EQ(old_runs, 2);
}

// Blocks go back to the thread that frees them, and a thread's kept blocks are released
// when it exits (the leak checker of the test build sees any that are not).
TEST(BlockAllocator, BlocksAreKeptByTheThreadThatFreesThem) {
  struct Thing {
    char bytes[200];
  };
  BlockAllocator<Thing> allocator;
  Thing* first = allocator.allocate(1);
  allocator.deallocate(first, 1);
  Thing* again = allocator.allocate(1);
  EXPECT_EQ(again, first);

  std::thread([&allocator, again] { allocator.deallocate(again, 1); }).join();
  Thing* after = allocator.allocate(1);  // the block went to the other thread, now gone
  allocator.deallocate(after, 1);

  Thing* many[ThreadBlocks<sizeof(Thing)>::kKept + 8];
  for (auto& p : many) p = allocator.allocate(1);
  for (auto& p : many) allocator.deallocate(p, 1);  // the ones beyond kKept go to the heap
  EXPECT_EQ(allocator.allocate(1), many[ThreadBlocks<sizeof(Thing)>::kKept - 1]);
  allocator.deallocate(many[ThreadBlocks<sizeof(Thing)>::kKept - 1], 1);

  Thing* pair = allocator.allocate(2);  // arrays are not kept blocks
  allocator.deallocate(pair, 2);
}

// Contexts made on one thread may end on another, also after the first has exited.
TEST(Context, ContextsOutliveTheThreadThatMadeThem) {
  std::vector<Context> made;
  std::thread([&made] {
    for (int i = 0; i < 100; ++i) made.push_back(Context().WithMetadata("app", std::string(30, 'x')));
    made.erase(made.begin(), made.begin() + 50);  // some blocks are kept by this thread
  }).join();
  EXPECT_EQ(made.back().Metadata()[0].second, std::string(30, 'x'));
  made.clear();
  const Context next = Context().WithMetadata("app", "b");
  EXPECT_EQ(next.Metadata()[0].second, "b");
}

}  // namespace
}  // namespace vantor
