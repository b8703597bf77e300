// Memory blocks of one size kept per thread, and an allocator that takes from them.
//
// Small objects that every request makes and drops (derived contexts, cancellation
// scopes, the time-out stage's shared state) go through `BlockAllocator` with
// std::allocate_shared: a block freed on a thread is kept there (up to kKept per size)
// and the next object of that size made on the thread takes it instead of calling the
// heap. A block may be freed on another thread than the one that took it; it is then
// kept by that thread.
#pragma once

#include <cstddef>
#include <new>

namespace vantor {

template <std::size_t Size>
class ThreadBlocks final {
 public:
  static constexpr std::size_t kKept = 64;

  // A kept block, or null when this thread has none.
  static void* Take() noexcept {
    ThreadBlocks* blocks = Mine();
    if (blocks == nullptr || blocks->count_ == 0) return nullptr;
    return blocks->kept_[--blocks->count_];
  }
  // False when the block is not kept: enough are, or the thread is exiting.
  static bool Give(void* block) noexcept {
    ThreadBlocks* blocks = Mine();
    if (blocks == nullptr || blocks->count_ == kKept) return false;
    blocks->kept_[blocks->count_++] = block;
    return true;
  }

  ~ThreadBlocks() {
    gone_ = true;
    while (count_ > 0) ::operator delete(kept_[--count_]);
  }

 private:
  // Null once this thread's blocks have been released (an object that ends during the
  // thread's exit frees its block directly).
  static ThreadBlocks* Mine() noexcept {
    if (gone_) return nullptr;
    thread_local ThreadBlocks blocks;
    return &blocks;
  }

  static thread_local bool gone_;
  void* kept_[kKept];
  std::size_t count_ = 0;
};

template <std::size_t Size>
thread_local bool ThreadBlocks<Size>::gone_ = false;

// An allocator for single objects of ordinary alignment; arrays go to the heap.
template <typename T>
struct BlockAllocator final {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the heap's alignment");
  using value_type = T;
  BlockAllocator() = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) {
      if (void* block = ThreadBlocks<sizeof(T)>::Take()) return static_cast<T*>(block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && ThreadBlocks<sizeof(T)>::Give(p)) return;
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vantor
