#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/base/manualclock.h"
#include "lib/breaker/breaker.h"

namespace vantor::breaker {
namespace {

using namespace std::chrono_literals;

// Records `failures` failed outcomes through the public interface, retrying rejected
// attempts (a rejected request records nothing).
void RecordFailures(Breaker& breaker, int failures) {
  for (int recorded = 0; recorded < failures;) {
    auto allowed = breaker.Allow();
    if (!allowed) continue;
    std::move(allowed).value().Reject();
    ++recorded;
  }
}

// Share of `attempts` Allow calls that are rejected; allowed promises are dropped, so
// the window does not change while measuring.
double RejectedShare(Breaker& breaker, int attempts) {
  int rejected = 0;
  for (int i = 0; i < attempts; ++i) {
    auto allowed = breaker.Allow();
    if (!allowed) {
      EXPECT_EQ(allowed.error().message(), kErrBreakerOpen);
      ++rejected;
    }
  }
  return static_cast<double>(rejected) / attempts;
}

TEST(BreakerTest, RejectProbabilityFollowsThrottlingRule) {
  const struct {
    std::int64_t total, successes;
    double want;
  } cases[] = {
      {0, 0, 0},   {5, 0, 0}, {6, 0, 1.0 / 7}, {100, 0, 95.0 / 101}, {100, 64, 0}, {100, 60, 5.0 / 101},
      {10, 10, 0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(RejectProbability(c.total, c.successes), c.want) << c.total << "/" << c.successes;
}

TEST(BreakerTest, FewOutcomesNeverReject) {
  ManualClock clock;
  Breaker breaker("few", {.clock = &clock, .seed = 7});
  RecordFailures(breaker, 5);
  EXPECT_EQ(RejectedShare(breaker, 2000), 0.0);
}

TEST(BreakerTest, FailuresOpenAtTheirRateAndAgeOutAfterTenSeconds) {
  ManualClock clock;
  Breaker breaker("failing", {.clock = &clock, .seed = 42});
  RecordFailures(breaker, 100);
  EXPECT_NEAR(RejectedShare(breaker, 20000), 95.0 / 101, 0.01);

  clock.Advance(9500ms);  // still inside the window
  EXPECT_GT(RejectedShare(breaker, 1000), 0.9);

  clock.Advance(500ms);  // every bucket of the failures has aged out
  EXPECT_EQ(RejectedShare(breaker, 1000), 0.0);
}

TEST(BreakerTest, SuccessesKeepItClosed) {
  ManualClock clock;
  Breaker breaker("healthy", {.clock = &clock, .seed = 3});
  for (int i = 0; i < 60; ++i) {
    breaker.Allow().value().Accept();
    clock.Advance(100ms);
  }
  RecordFailures(breaker, 40);  // 100 outcomes, 60 successes: p = 5/101 at most
  EXPECT_LT(RejectedShare(breaker, 5000), 0.08);
}

TEST(BreakerTest, OutcomesAgeOutBucketByBucket) {
  // One success and one failure in each of the first four buckets; every later sum
  // drops exactly the bucket that left the window, whether the window moves a bucket at
  // a time or jumps past all of them.
  ManualClock clock;
  const auto start = SteadyClock::time_point(clock.Now().time_since_epoch() / OutcomeWindow::kBucketSpan *
                                             OutcomeWindow::kBucketSpan);
  OutcomeWindow window;
  for (int bucket = 0; bucket < 4; ++bucket) {
    const auto at = start + bucket * OutcomeWindow::kBucketSpan;
    window.Add(at, true);
    window.Add(at, false);
  }
  const struct {
    int bucket;  // of the sum's time
    std::int64_t total, successes;
  } cases[] = {{3, 8, 4}, {39, 8, 4}, {40, 6, 3}, {41, 4, 2}, {43, 0, 0}};
  for (const auto& c : cases) {
    const OutcomeWindow::Sums sums = window.Sum(start + c.bucket * OutcomeWindow::kBucketSpan);
    EXPECT_EQ(sums.total, c.total) << "bucket " << c.bucket;
    EXPECT_EQ(sums.successes, c.successes) << "bucket " << c.bucket;
  }

  OutcomeWindow jumped;
  jumped.Add(start, true);
  jumped.Add(start, false);
  const OutcomeWindow::Sums later = jumped.Sum(start + 100 * OutcomeWindow::kBucketSpan);
  EXPECT_EQ(later.total, 0);
  EXPECT_EQ(later.successes, 0);
}

TEST(BreakerTest, OldSuccessesAgeOutAndNewFailuresAloneOpenIt) {
  // Steady traffic: 60 successes spread over ten seconds keep the breaker closed; as
  // they age out, the failures that follow are judged on their own.
  ManualClock clock;
  Breaker breaker("steady", {.clock = &clock, .seed = 13});
  for (int i = 0; i < 60; ++i) {
    breaker.Allow().value().Accept();
    clock.Advance(10s / 60);
  }
  RecordFailures(breaker, 40);
  EXPECT_LT(RejectedShare(breaker, 5000), 0.08) << "the successes still count";

  // A failure per 250 ms while the successes leave the window bucket by bucket.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(OutcomeWindow::kBucketSpan);
    RecordFailures(breaker, 1);
  }
  // The window now holds the last ten seconds' 40 failures alone: p = 35/41.
  EXPECT_NEAR(RejectedShare(breaker, 20000), 35.0 / 41, 0.02);
}

TEST(BreakerTest, DoWithAcceptableRecordsByTheRule) {
  ManualClock clock;
  Registry registry({.clock = &clock, .seed = 9});
  Breaker& breaker = registry.Get("rpc");
  EXPECT_EQ(&registry.Get("rpc"), &breaker);

  int calls = 0;
  auto failing = [&] {
    ++calls;
    return Error("boom");
  };
  // An unacceptable error is a failure: the breaker opens and stops calling.
  int rejected = 0;
  for (int i = 0; i < 200; ++i) {
    Error err = breaker.DoWithAcceptable(failing, [](const Error&) { return false; });
    if (err.message() == kErrBreakerOpen) ++rejected;
  }
  EXPECT_EQ(calls + rejected, 200);
  EXPECT_GT(rejected, 100);

  // An acceptable error counts as success: a fresh window stays closed.
  clock.Advance(10s);
  calls = 0;
  for (int i = 0; i < 200; ++i) {
    Error err = breaker.DoWithAcceptable(failing, [](const Error&) { return true; });
    EXPECT_EQ(err.message(), "boom");
  }
  EXPECT_EQ(calls, 200);

  // A throwing call counts as a failure and the exception reaches the caller.
  clock.Advance(10s);
  int thrown = 0;
  for (int i = 0; i < 50; ++i) {
    try {
      (void)breaker.DoWithAcceptable([]() -> Error { throw std::runtime_error("panic"); },
                                     [](const Error&) { return true; });
    } catch (const std::runtime_error&) {
      ++thrown;
    }
  }
  EXPECT_GT(thrown, 5);
  EXPECT_LT(thrown, 50);
}

TEST(BreakerTest, RegistryCreatesOneBreakerPerNameUnderContention) {
  Registry registry;
  std::vector<Breaker*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) seen[t] = &registry.Get("route://" + std::to_string(i % 10));
    });
  for (auto& thread : threads) thread.join();
  for (Breaker* b : seen) EXPECT_EQ(b, &registry.Get("route://9"));
  EXPECT_EQ(registry.Get("route://3").Name(), "route://3");
}

}  // namespace
}  // namespace vantor::breaker
