#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/deadlinelist.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Notes the order in which entries fall due, and when.
struct Noted final : DeadlineList::Entry {
  Noted(std::string n, std::vector<std::string>& log) : name(std::move(n)), order(log) {}
  void Due(std::shared_ptr<DeadlineList::Entry> self) override {
    EXPECT_EQ(self.get(), this);
    order.push_back(name);
    late_by = SteadyClock::now() - deadline;
  }
  std::string name;
  std::vector<std::string>& order;
  SteadyClock::time_point deadline;
  SteadyClock::duration late_by{-1};
};

struct ListFixture : ::testing::Test {
  asio::io_context loop{1};
  DeadlineList& list = DeadlineList::Of(loop.get_executor());
  std::vector<std::string> order;

  std::shared_ptr<Noted> Add(std::string name, SteadyClock::duration after) {
    auto entry = std::make_shared<Noted>(std::move(name), order);
    entry->deadline = SteadyClock::now() + after;
    list.Add(entry, entry->deadline, loop.get_executor());
    return entry;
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
  loop.run();  // ends once nothing is listed: the list leaves no work behind
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  for (const auto& e : {a, b, c, d}) {
    EXPECT_GE(e->late_by, 0ns) << e->name;
    EXPECT_LT(e->late_by, 1s) << e->name;
  }
  EXPECT_EQ(list.Size(), 0u);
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
  loop.run();
  ASSERT_EQ(order.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(order[i], expected[i].second) << i;
}

TEST_F(ListFixture, RemovingTheEarliestLeavesTheOthersDue) {
  auto first = Add("first", 20ms);
  auto second = Add("second", 50ms);
  // The timer is armed for the first; it fires early for the second and is armed again.
  asio::post(loop, [&] { list.Remove(*first); });
  loop.run();
  EXPECT_EQ(order, std::vector<std::string>{"second"});
  EXPECT_GE(second->late_by, 0ns);
}

TEST_F(ListFixture, AnIdleLoopRunsOutOfWorkAtOnce) {
  auto entry = Add("long", 1h);
  list.Remove(*entry);
  auto started = SteadyClock::now();
  loop.run();
  EXPECT_LT(SteadyClock::now() - started, 1s);
  EXPECT_TRUE(order.empty());
}

TEST(DeadlineList, ALoopThatGoesAwayReleasesWhatIsStillListed) {
  std::vector<std::string> order;
  std::weak_ptr<Noted> watched;
  {
    asio::io_context loop(1);
    auto entry = std::make_shared<Noted>("never", order);
    DeadlineList::Of(loop.get_executor()).Add(entry, SteadyClock::now() + 1h, loop.get_executor());
    watched = entry;
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace vantor
