/*
 * Exercises a pool of fixed-size memory slots through its public calls: size rounding, zero fill
 * on reuse, running out, address ownership and giving back from another thread. Each test builds
 * its own pool, so no state passes between them. On a passing run, slots taken are given back
 * before the pool is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/pageslots.h"
#include "lib/base/platform.h"

namespace vantor {
namespace {

bool AllZero(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// A slot taken again after it was written and given back reads zero: what callers that
// want zero-filled memory rely on.
TEST(PageSlots, ASlotGivenBackDirtyIsTakenAgainZeroFilled) {
  // Three pages and 10 bytes do not fit in three pages, so the slot size rounds up to four.
  PageSlots slots(3 * platform::PageSize() + 10, 4);
  ASSERT_EQ(slots.SlotBytes(), 4 * platform::PageSize());
  void* slot = slots.Take();
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(AllZero(slot, slots.SlotBytes()));
  // Dirties the slot to its full rounded size, so clearing just the requested bytes would fail the
  // check below.
  std::memset(slot, 0xab, slots.SlotBytes());
  slots.Give(slot);

  void* again = slots.Take();
  ASSERT_EQ(again, slot) << "the slot given back last is taken first";
  EXPECT_TRUE(AllZero(again, slots.SlotBytes()));
  slots.Give(again);
}

// Past the first commit step every slot is usable to its last byte; once all are taken,
// Take returns null until one comes back.
TEST(PageSlots, EverySlotIsUsableUntilTheyRunOut) {
  const std::size_t count = 2 * PageSlots::kCommitStep + 3;
  PageSlots slots(100, count);
  std::vector<void*> taken;
  for (std::size_t i = 0; i < count; ++i) {
    void* slot = slots.Take();
    ASSERT_NE(slot, nullptr) << i;
    // Writing the last byte would fault if the end of the slot were not committed.
    static_cast<char*>(slot)[slots.SlotBytes() - 1] = 1;
    taken.push_back(slot);
  }
  // The set drops duplicates, so a slot handed out twice would make it smaller than count.
  EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), count);
  EXPECT_EQ(slots.Take(), nullptr);
  EXPECT_EQ(slots.Taken(), count);

  slots.Give(taken[5]);
  EXPECT_EQ(slots.Take(), taken[5]);
  for (void* slot : taken) slots.Give(slot);
  EXPECT_EQ(slots.Taken(), 0u);
}

TEST(PageSlots, OwnsOnlyAddressesInsideItsSlots) {
  PageSlots slots(100, 2);
  void* first = slots.Take();
  ASSERT_NE(first, nullptr);
  const auto* bytes = static_cast<const char*>(first);
  auto heap = std::make_unique<char[]>(64);
  EXPECT_TRUE(slots.Owns(bytes));
  EXPECT_TRUE(slots.Owns(bytes + slots.SlotBytes() - 1));
  EXPECT_TRUE(slots.Owns(bytes + slots.SlotBytes())) << "the second slot, not yet taken";
  // With two slots in the pool, this is the first address past the end.
  EXPECT_FALSE(slots.Owns(bytes + 2 * slots.SlotBytes()));
  EXPECT_FALSE(slots.Owns(bytes - 1));
  EXPECT_FALSE(slots.Owns(heap.get()));
  slots.Give(first);
}

TEST(PageSlots, ASlotMayBeGivenBackOnAnotherThread) {
  PageSlots slots(100, 1);
  void* slot = slots.Take();
  ASSERT_NE(slot, nullptr);
  static_cast<char*>(slot)[0] = 7;
  // The join orders Give before the Take below.
  std::thread([&] { slots.Give(slot); }).join();
  void* again = slots.Take();
  ASSERT_EQ(again, slot);
  EXPECT_EQ(static_cast<char*>(again)[0], 0);
  slots.Give(again);
}

}  // namespace
}  // namespace vantor
