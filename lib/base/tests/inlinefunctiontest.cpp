#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "lib/base/inlinefunction.h"
#include "lib/base/threadlocalpool.h"

namespace vantor {
namespace {

using Fn = InlineFunction<int(int), 32>;

// Small callables (a shared pointer, a raw pointer) and one too large to be kept in
// place behave alike: they run, move to the new holder, and are destroyed exactly once.
TEST(InlineFunction, KeepsRunsMovesAndDestroysCallablesOfEverySize) {
  auto owner = std::make_shared<int>(7);
  std::array<char, 64> large{};
  large[0] = 3;

  Fn small = [owner](int x) { return x + *owner; };
  Fn big = [owner, large](int x) { return x + *owner + large[0]; };
  EXPECT_EQ(owner.use_count(), 3);
  EXPECT_EQ(small(1), 8);
  EXPECT_EQ(big(1), 11);

  Fn moved_small = std::move(small);
  Fn moved_big(std::move(big));
  EXPECT_FALSE(small);  // NOLINT: checking the moved-from state on purpose
  EXPECT_FALSE(big);    // NOLINT
  EXPECT_EQ(owner.use_count(), 3) << "moving neither copies nor drops the captures";
  EXPECT_EQ(moved_small(2), 9);
  EXPECT_EQ(moved_big(2), 12);

  moved_small = std::move(moved_big);  // the old callable is destroyed, the new one kept
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(moved_small(0), 10);
  moved_small = nullptr;
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(InlineFunction, EmptyHolderThrowsLikeAStandardFunction) {
  Fn empty;
  int (*no_pointer)(int) = nullptr;
  Fn from_null_pointer = no_pointer;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(from_null_pointer);
  EXPECT_THROW(empty(1), std::bad_function_call);
}

TEST(ThreadLocalPool, GivesBackWhatWasKeptUpToTheLimitPerThread) {
  using Pool = ThreadLocalPool<std::string, 2>;
  std::string first(100, 'a');
  const char* storage = first.data();
  Pool::Give(std::move(first));
  Pool::Give(std::string(100, 'b'));
  Pool::Give(std::string(100, 'c'));
  EXPECT_EQ(Pool::KeptCount(), 2u) << "a full pool drops what it is given";

  std::string second = Pool::Take();
  std::string again = Pool::Take();
  EXPECT_EQ(again.data(), storage) << "the kept object comes back with its storage";
  EXPECT_TRUE(Pool::Take().empty()) << "an empty pool makes a new object";
}

// Objects still shared elsewhere stay kept until nobody else holds them.
TEST(ThreadLocalPool, TakeIfSkipsWhatIsNotUsableYet) {
  using Pool = ThreadLocalPool<std::shared_ptr<int>, 4>;
  auto shared = std::make_shared<int>(2);
  std::shared_ptr<int> elsewhere = shared;
  Pool::Give(std::make_shared<int>(1));
  Pool::Give(std::move(shared));
  auto unshared = [](const std::shared_ptr<int>& p) { return p.use_count() == 1; };

  std::shared_ptr<int> taken = Pool::TakeIf(unshared);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1) << "the shared one, given last, is passed over";
  EXPECT_EQ(Pool::KeptCount(), 1u);
  EXPECT_FALSE(Pool::TakeIf(unshared)) << "none usable: a new (empty) object";

  elsewhere.reset();
  taken = Pool::TakeIf(unshared);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 2);
  EXPECT_EQ(Pool::KeptCount(), 0u);
}

}  // namespace
}  // namespace vantor
