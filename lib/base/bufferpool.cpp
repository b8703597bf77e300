/*
 * Recycles string storage through a thread_local list, so no locking is needed. Give adds cleared
 * buffers and Take removes them, and both keep bytes equal to the sum of the kept capacities,
 * which the size limit relies on.
 */
#include "lib/base/bufferpool.h"

#include <utility>
#include <vector>

namespace vantor {
namespace {

struct Kept {
  std::vector<std::string> buffers;
  std::size_t bytes = 0;
};

Kept& ThisThread() noexcept {
  thread_local Kept kept;
  return kept;
}

}  // namespace

std::string BufferPool::Take(std::size_t size) {
  Kept& kept = ThisThread();
  std::size_t best = kept.buffers.size();
  for (std::size_t i = 0; i < kept.buffers.size(); ++i) {
    const std::size_t capacity = kept.buffers[i].capacity();
    // Best fit: with 4 KiB and 1 MiB kept, a request for 2 KiB takes the 4 KiB one and leaves the
    // large one for a large request.
    if (capacity >= size && (best == kept.buffers.size() || capacity < kept.buffers[best].capacity()))
      best = i;
  }
  std::string buffer;
  if (best != kept.buffers.size()) {
    buffer = std::move(kept.buffers[best]);
    kept.buffers[best] = std::move(kept.buffers.back());
    kept.buffers.pop_back();
    kept.bytes -= buffer.capacity();
  }
  buffer.reserve(size);
  return buffer;
}

void BufferPool::Give(std::string&& buffer) noexcept {
  Kept& kept = ThisThread();
  const std::size_t capacity = buffer.capacity();
  if (capacity < kMinKeptCapacity || capacity > kKeptBytes) return;
  buffer.clear();
  if (kept.buffers.size() >= kKept) {
    // Full: a larger buffer takes the place of the smallest one, which is cheaper to
    // allocate again.
    std::size_t smallest = 0;
    for (std::size_t i = 1; i < kept.buffers.size(); ++i) {
      if (kept.buffers[i].capacity() < kept.buffers[smallest].capacity()) smallest = i;
    }
    const std::size_t replaced = kept.buffers[smallest].capacity();
    // Only the growth counts against the room left. With 7 MiB kept and a smallest of 512 KiB, a 2
    // MiB buffer grows the total by 1.5 MiB and is dropped. Testing replaced first keeps the
    // unsigned subtraction from wrapping.
    if (replaced >= capacity || capacity - replaced > kKeptBytes - kept.bytes) return;
    kept.buffers[smallest] = std::move(buffer);
    kept.bytes = kept.bytes - replaced + capacity;
    return;
  }
  if (capacity > kKeptBytes - kept.bytes) return;
  // Reserved once per thread; if that fails, the buffer is simply dropped, which keeps Give
  // noexcept.
  if (kept.buffers.capacity() == 0) {
    try {
      kept.buffers.reserve(kKept);
    } catch (...) {
      return;
    }
  }
  kept.buffers.push_back(std::move(buffer));  // within the reserved room: does not allocate
  kept.bytes += capacity;
}

std::size_t BufferPool::KeptCount() noexcept { return ThisThread().buffers.size(); }

std::size_t BufferPool::KeptBytes() noexcept { return ThisThread().bytes; }

}  // namespace vantor
