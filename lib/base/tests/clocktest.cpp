/*
 * Checks the hand-moved clock and the real one through the same timer calls. With the manual
 * clock, waits are set, Advance moves the time, and polling the loop then runs the callbacks,
 * which append to a shared list so that both order and moment show. The real clock gets one short
 * wait that must end on its loop.
 */
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/manualclock.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, TimersFallDueOnlyWhenMovedEarliestFirstOnTheirLoop) {
  ManualClock clock;
  const auto start = clock.Now();
  const auto wall = clock.WallNow();
  boost::asio::io_context loop(1);
  std::vector<std::string> ran;
  auto late = clock.NewTimer(loop.get_executor());
  auto early = clock.NewTimer(loop.get_executor());
  auto replaced = clock.NewTimer(loop.get_executor());
  auto cancelled = clock.NewTimer(loop.get_executor());
  late->WaitUntil(start + 30ms, [&] { ran.push_back("late"); });
  early->WaitUntil(start + 10ms, [&] { ran.push_back("early"); });
  replaced->WaitUntil(start + 5ms, [&] { ran.push_back("replaced, first wait"); });
  replaced->WaitUntil(start + 20ms, [&] { ran.push_back("replaced"); });
  cancelled->WaitUntil(start + 1ms, [&] { ran.push_back("cancelled"); });
  cancelled->Cancel();
  {
    auto gone = clock.NewTimer(loop.get_executor());
    gone->WaitUntil(start + 1ms, [&] { ran.push_back("gone"); });
  }
  // Late, early and replaced count once each: the second WaitUntil took the place of the first,
  // and neither a cancelled wait nor a destroyed timer stays pending.
  EXPECT_EQ(clock.PendingTimers(), 3u);

  loop.poll();
  EXPECT_TRUE(ran.empty()) << "nothing runs while the clock stands still";

  clock.Advance(20ms);
  EXPECT_TRUE(ran.empty()) << "due work runs on the loop, not in Advance";
  // A loop that ran out of work in an earlier poll is stopped; until restart clears that, poll
  // returns without running any handler.
  loop.restart();
  loop.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "replaced"}));
  EXPECT_EQ(clock.Now(), start + 20ms);
  EXPECT_EQ(clock.WallNow(), wall + 20ms) << "wall time moves along";

  clock.Advance(10ms);
  loop.restart();
  loop.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "replaced", "late"}));

  // A wait for a time already reached runs at once, through the loop.
  early->WaitUntil(start, [&] { ran.push_back("past"); });
  loop.restart();
  loop.poll();
  EXPECT_EQ(ran.back(), "past");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RealClock, TimerRunsItsWorkOnTheLoop) {
  // The real timers themselves: a short wait ends and its work runs on the loop.
  boost::asio::io_context loop(1);
  auto timer = RealClock().NewTimer(loop.get_executor());
  bool ran = false;
  // The check holds only inside a thread running the loop, so ran also proves where the callback
  // executed.
  timer->WaitUntil(RealClock().Now() + 1ms, [&] { ran = loop.get_executor().running_in_this_thread(); });
  loop.run();
  EXPECT_TRUE(ran);
  EXPECT_GT(RealClock().WallNow().time_since_epoch(), 0s);
}

}  // namespace
}  // namespace vantor
