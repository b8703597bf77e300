// The durations of one minute, held in two bytes each for exact order statistics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantor::telemetry {

// A multiset of single-precision numbers that answers "the k-th largest" exactly.
//
// Each value is turned into a 32-bit key whose unsigned order is the numbers' order; the
// key's upper 16 bits choose a bucket (a span of under 1% of the value's magnitude) and
// only its lower 16 bits are stored, in blocks chained per bucket. A busy minute so costs
// a little over two bytes a value. The k-th largest is found by walking the buckets' counts
// from the top to the one bucket that holds it and selecting within that bucket alone; the
// value returned is bit for bit the value that was added.
//
// Blocks come from chunks of whole pages taken from the system as the store grows and
// given back when it is destroyed or cleared, so the memory of a busy minute does not stay
// with the process after its report. Not thread-safe; movable, not copyable. Adding
// allocates only for the first value of a new range of magnitudes and when a chunk of a
// MiB is full (about every 480,000 values).
class DurationStore final {
 public:
  DurationStore() = default;
  ~DurationStore();
  DurationStore(DurationStore&& other) noexcept;
  DurationStore& operator=(DurationStore&& other) noexcept;
  DurationStore(const DurationStore&) = delete;
  DurationStore& operator=(const DurationStore&) = delete;

  // Adds `value` (not a NaN). Throws std::bad_alloc when the system refuses memory.
  void Add(float value);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The k-th largest value, k from 1 (the largest) to size(); 0 for any other k.
  float KthLargest(std::size_t k) const;

  // Drops every value and gives all memory back.
  void Clear() noexcept;

 private:
  struct Block;
  struct Chunk;
  struct Bucket {
    Block* last = nullptr;  // the block being filled; it chains to the full ones
    std::uint32_t count = 0;
  };
  static constexpr std::size_t kBucketsPerGroup = 128;  // key bits 16..22
  static constexpr std::size_t kGroups = 512;           // key bits 23..31
  using Group = std::array<Bucket, kBucketsPerGroup>;

  Block* NewBlock();

  std::unique_ptr<std::unique_ptr<Group>[]> groups_;  // kGroups entries, made on first Add
  Chunk* chunks_ = nullptr;                           // newest first
  std::byte* next_block_ = nullptr;                   // free space of the newest chunk
  std::byte* chunk_end_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vantor::telemetry
