// Byte buffers kept for reuse on the thread that gives them back.
//
// A reply body or a received message of a MiB is expensive to allocate afresh for every
// request: the allocator maps it from the system and every page of it faults in on first
// use, then it is unmapped again. Buffers given back here keep their storage for the
// next request on the same thread. Each thread keeps at most kKept buffers whose
// capacities together stay within kKeptBytes, so memory held after a burst of large
// replies is bounded.
#pragma once

#include <cstddef>
#include <string>

namespace vantor {

class BufferPool final {
 public:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kKeptBytes = 8 << 20;
  // Buffers smaller than this are cheap to allocate and are not kept.
  static constexpr std::size_t kMinKeptCapacity = 1024;

  // An empty string with room for at least `size` bytes: the smallest kept buffer that
  // is large enough, else a new one.
  static std::string Take(std::size_t size);

  // Keeps `buffer` (cleared) for a later Take on this thread, unless it is small or
  // keeping it would go over kKeptBytes; when kKept buffers are kept, it takes the place
  // of the smallest one if it is larger. Never fails.
  static void Give(std::string&& buffer) noexcept;

  // What this thread keeps: the buffer count and their capacities together.
  static std::size_t KeptCount() noexcept;
  static std::size_t KeptBytes() noexcept;
};

}  // namespace vantor
