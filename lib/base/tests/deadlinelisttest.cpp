#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/deadlinelist.h"
#include "lib/base/manualclock.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Notes the order in which entries fall due, and how late.
struct Noted final : DeadlineList::Entry {
  Noted(std::string n, std::vector<std::string>& log, const Clock& c)
      : name(std::move(n)), order(log), clock(c) {}
  void Due(std::shared_ptr<DeadlineList::Entry> self) override {
    EXPECT_EQ(self.get(), this);
    order.push_back(name);
    late_by = clock.Now() - deadline;
  }
  std::string name;
  std::vector<std::string>& order;
  const Clock& clock;
  SteadyClock::time_point deadline;
  SteadyClock::duration late_by{-1};
};

// A loop's list on a clock moved by hand.
struct ListFixture : ::testing::Test {
  ManualClock clock;
  asio::io_context loop{1};
  DeadlineList& list = DeadlineList::Of(loop.get_executor());
  std::vector<std::string> order;

  std::shared_ptr<Noted> Add(std::string name, SteadyClock::duration after) {
    auto entry = std::make_shared<Noted>(std::move(name), order, clock);
    entry->deadline = clock.Now() + after;
    list.Add(entry, entry->deadline, loop.get_executor(), clock);
    return entry;
  }

  // Moves the clock by `span` and runs what then falls due.
  void Advance(SteadyClock::duration span) {
    clock.Advance(span);
    loop.restart();
    loop.poll();
  }
};

TEST_F(ListFixture, EntriesFallDueInDeadlineOrderWhateverOrderTheyCameIn) {
  auto c = Add("c", 60ms);
  auto a = Add("a", 20ms);  // earlier than the timer's first arming: the timer moves
  auto d = Add("d", 80ms);
  auto b = Add("b", 40ms);
  auto gone = Add("removed", 30ms);
  list.Remove(*gone);
  list.Remove(*gone);  // twice is harmless
  EXPECT_EQ(list.Size(), 4u);

  Advance(19ms);
  EXPECT_TRUE(order.empty()) << "nothing before its deadline";
  Advance(1ms);
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  Advance(30ms);  // past the removed one and b: the timer is armed again after each firing
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  Advance(50ms);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(a->late_by, 0ns);
  EXPECT_EQ(b->late_by, 10ms);
  EXPECT_EQ(d->late_by, 20ms);
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "an empty list leaves no wait behind";
  EXPECT_EQ(gone->late_by, SteadyClock::duration(-1));
  // The list let go of everything: these are the only owners left.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(gone.use_count(), 1);
}

TEST_F(ListFixture, InterleavedKindsOfDeadlineStillFallDueInOrder) {
  // Six kinds of time-out (more than the list has lanes), each added in rising order and
  // interleaved with the others, with some removed along the way.
  std::vector<std::shared_ptr<Noted>> kept;
  std::vector<std::pair<SteadyClock::time_point, std::string>> expected;
  for (int round = 0; round < 5; ++round) {
    for (int kind = 0; kind < 6; ++kind) {
      const auto after = std::chrono::milliseconds(10 + 7 * ((kind * 5 + 3) % 6) + round);
      auto entry = Add(std::to_string(kind) + "." + std::to_string(round), after);
      if ((kind + round) % 4 == 0) {
        list.Remove(*entry);
        continue;
      }
      expected.emplace_back(entry->deadline, entry->name);
      kept.push_back(std::move(entry));
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (int step = 0; step < 60; ++step) Advance(1ms);
  ASSERT_EQ(order.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(order[i], expected[i].second) << i;
  for (const auto& entry : kept) EXPECT_EQ(entry->late_by, 0ns) << entry->name;
}

TEST_F(ListFixture, RemovingTheEarliestLeavesTheOthersDue) {
  auto first = Add("first", 20ms);
  auto second = Add("second", 50ms);
  list.Remove(*first);
  // The timer is still armed for the first; it fires early for the second and is armed
  // again.
  Advance(20ms);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  Advance(30ms);
  EXPECT_EQ(order, std::vector<std::string>{"second"});
}

TEST(DeadlineList, AnIdleLoopRunsOutOfWorkAtOnce) {
  // On the real clock: a list with nothing left stops its timer, so the loop has no
  // pending work and can end.
  std::vector<std::string> order;
  asio::io_context loop(1);
  DeadlineList& list = DeadlineList::Of(loop.get_executor());
  auto entry = std::make_shared<Noted>("long", order, RealClock());
  list.Add(entry, SteadyClock::now() + 1h, loop.get_executor(), RealClock());
  list.Remove(*entry);
  const auto started = SteadyClock::now();
  loop.run();
  EXPECT_LT(SteadyClock::now() - started, 10s);
  EXPECT_TRUE(order.empty());
}

TEST(DeadlineList, ALoopThatGoesAwayReleasesWhatIsStillListed) {
  ManualClock clock;
  std::vector<std::string> order;
  std::weak_ptr<Noted> watched;
  {
    asio::io_context loop(1);
    auto entry = std::make_shared<Noted>("never", order, clock);
    DeadlineList::Of(loop.get_executor()).Add(entry, clock.Now() + 1h, loop.get_executor(), clock);
    watched = entry;
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(DeadlineList, EachLoopHasItsOwnEvenInTheStorageOfOneThatWentAway) {
  ManualClock clock;
  std::vector<std::string> order;
  asio::io_context other(1);
  DeadlineList& others = DeadlineList::Of(other.get_executor());
  std::optional<asio::io_context> loop(std::in_place, 1);
  DeadlineList* first = &DeadlineList::Of(loop->get_executor());
  EXPECT_NE(first, &others);
  EXPECT_EQ(&DeadlineList::Of(other.get_executor()), &others);
  EXPECT_EQ(&DeadlineList::Of(loop->get_executor()), first);
  // A new loop in the same place gets a list of its own, which works.
  loop.emplace(1);
  DeadlineList& second = DeadlineList::Of(loop->get_executor());
  auto entry = std::make_shared<Noted>("due", order, clock);
  entry->deadline = clock.Now() + 1s;
  second.Add(entry, entry->deadline, loop->get_executor(), clock);
  EXPECT_EQ(second.Size(), 1u);
  clock.Advance(1s);
  loop->run();
  EXPECT_EQ(order, std::vector<std::string>{"due"});
}

}  // namespace
}  // namespace vantor
