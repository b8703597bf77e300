#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/base/periodicthread.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicThread, TicksUntilTheWorkSaysStop) {
  std::atomic<int> ticks{0};
  auto start = std::chrono::steady_clock::now();
  {
    PeriodicThread thread(10ms, [&] { return ++ticks < 3; });
    while (ticks.load() < 3 && std::chrono::steady_clock::now() - start < 5s)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(ticks.load(), 3) << "no tick after the work returned false";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "the first tick waits one interval";
}

TEST(PeriodicThread, DestructionDoesNotWaitForTheNextTick) {
  std::atomic<int> ticks{0};
  auto start = std::chrono::steady_clock::now();
  {
    PeriodicThread thread(1h, [&] { return ++ticks > 0; });
  }
  EXPECT_EQ(ticks.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace vantor
