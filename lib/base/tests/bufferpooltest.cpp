#include <gtest/gtest.h>

#include <thread>

#include "lib/base/bufferpool.h"

namespace vantor {
namespace {

// Each case runs on a thread of its own, so it starts with an empty pool.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

std::string BufferOf(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  buffer.assign(10, 'x');
  return buffer;
}

TEST(BufferPool, TakeReturnsTheSmallestKeptBufferThatIsLargeEnoughAndEmpty) {
  OnFreshThread([] {
    BufferPool::Give(BufferOf(64 * 1024));
    BufferPool::Give(BufferOf(1 << 20));
    BufferPool::Give(BufferOf(16 * 1024));
    ASSERT_EQ(BufferPool::KeptCount(), 3u);

    std::string taken = BufferPool::Take(20 * 1024);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), 64u * 1024);
    EXPECT_LT(taken.capacity(), 1u << 20) << "the 1 MiB buffer stays for a larger need";
    EXPECT_EQ(BufferPool::KeptCount(), 2u);

    // Nothing kept is large enough: a new buffer, the kept ones untouched.
    std::string fresh = BufferPool::Take(2 << 20);
    EXPECT_GE(fresh.capacity(), 2u << 20);
    EXPECT_EQ(BufferPool::KeptCount(), 2u);
  });
}

TEST(BufferPool, KeepsABoundedAmount) {
  OnFreshThread([] {
    BufferPool::Give(BufferOf(100));
    EXPECT_EQ(BufferPool::KeptCount(), 0u) << "small buffers are not worth keeping";

    BufferPool::Give(BufferOf(BufferPool::kKeptBytes + 1));
    EXPECT_EQ(BufferPool::KeptCount(), 0u) << "one buffer over the whole budget";

    for (std::size_t i = 0; i < BufferPool::kKept + 2; ++i) BufferPool::Give(BufferOf(4096));
    EXPECT_EQ(BufferPool::KeptCount(), BufferPool::kKept);

    // Full: a larger buffer replaces the smallest kept one, a smaller one is dropped.
    BufferPool::Give(BufferOf(1 << 20));
    EXPECT_EQ(BufferPool::KeptCount(), BufferPool::kKept);
    EXPECT_GE(BufferPool::KeptBytes(), (1u << 20) + (BufferPool::kKept - 1) * 4096);
    const std::size_t kept_bytes = BufferPool::KeptBytes();
    BufferPool::Give(BufferOf(2048));
    EXPECT_EQ(BufferPool::KeptBytes(), kept_bytes);

    // The budget holds against many large buffers.
    for (int i = 0; i < 20; ++i) BufferPool::Give(BufferOf(3 << 20));
    EXPECT_LE(BufferPool::KeptBytes(), BufferPool::kKeptBytes);
    EXPECT_GE(BufferPool::Take(3 << 20).capacity(), 3u << 20);
  });
}

}  // namespace
}  // namespace vantor
