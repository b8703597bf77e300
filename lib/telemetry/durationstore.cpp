/*
 * Sorts floats into a two-level table of buckets, each with a chain of small blocks carved from
 * large chunks. Add turns a value into a key, finds the bucket and appends the key's lower half to
 * the newest block. KthLargest locates the bucket by counts alone and only then reads its blocks,
 * so each count must equal the sum of used along its chain. Blocks are not freed singly: Clear
 * releases whole chunks together with the table that points into them.
 */
#include "lib/telemetry/durationstore.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "lib/base/platform.h"

namespace vantor::telemetry {
namespace {

// One cache line's worth of lower key halves of one bucket.
constexpr std::size_t kBlockBytes = 128;
// Chunks are whole pages taken from the system; pages not yet written cost nothing, so a
// chunk can be large without holding memory a quiet minute does not use.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Sign-magnitude bits to a key whose unsigned order is the numbers' order.
std::uint32_t KeyOf(float value) {
  // Raw bits of negative numbers grow as the numbers fall, so flipping them all restores the order
  // and puts them below the positive ones, whose top bit gets set. 1.0f is 0x3f800000 and becomes
  // 0xbf800000; -1.0f is 0xbf800000 and becomes 0x407fffff.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Undoes KeyOf: a set top bit marks a number that was not negative, so 0xbf800000 loses it and
// gives 1.0f again.
float ValueOf(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key;
  return std::bit_cast<float>(bits);
}

}  // namespace

struct DurationStore::Block {
  // With 8-byte pointers this is (128 - 8 - 2) / 2 = 59 values, which fill the block to the last
  // byte.
  static constexpr std::size_t kValues = (kBlockBytes - sizeof(Block*) - sizeof(std::uint16_t)) / 2;
  Block* next;
  std::uint16_t used;
  std::uint16_t low[kValues];
};

// Lies at the very start of a chunk's memory, so its address is also the one to free.
struct DurationStore::Chunk {
  Chunk* next;
};

DurationStore::~DurationStore() { Clear(); }

// Zeroing size_ matters as much as moving the table: KthLargest trusts groups_ as soon as k is
// within size_. The source is left as an empty store.
DurationStore::DurationStore(DurationStore&& other) noexcept
    : groups_(std::move(other.groups_)),
      chunks_(std::exchange(other.chunks_, nullptr)),
      next_block_(std::exchange(other.next_block_, nullptr)),
      chunk_end_(std::exchange(other.chunk_end_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

DurationStore& DurationStore::operator=(DurationStore&& other) noexcept {
  // Without this check, moving a store onto itself would clear the values first.
  if (this != &other) {
    Clear();
    groups_ = std::move(other.groups_);
    chunks_ = std::exchange(other.chunks_, nullptr);
    next_block_ = std::exchange(other.next_block_, nullptr);
    chunk_end_ = std::exchange(other.chunk_end_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void DurationStore::Clear() noexcept {
  groups_.reset();
  while (chunks_ != nullptr) {
    // The link lies in the memory about to be released, so it is read beforehand.
    Chunk* next = chunks_->next;
    platform::FreeAddressSpace(chunks_, kChunkBytes);
    chunks_ = next;
  }
  next_block_ = chunk_end_ = nullptr;
  size_ = 0;
}

DurationStore::Block* DurationStore::NewBlock() {
  static_assert(sizeof(Block) <= kBlockBytes);
  // Also holds for an empty store, where both are null. A chunk yields 2^20 / 128 - 1 = 8191
  // blocks, and since the sizes divide evenly the two pointers meet exactly.
  if (next_block_ == chunk_end_) {
    void* start = platform::ReserveAddressSpace(kChunkBytes);
    if (start == nullptr) throw std::bad_alloc();
    if (!platform::CommitPages(start, kChunkBytes)) {
      platform::FreeAddressSpace(start, kChunkBytes);
      throw std::bad_alloc();
    }
    auto* chunk = static_cast<Chunk*>(start);
    chunk->next = chunks_;
    chunks_ = chunk;
    // The chunk's first block holds its link; the rest are handed out in order.
    next_block_ = static_cast<std::byte*>(start) + kBlockBytes;
    chunk_end_ = static_cast<std::byte*>(start) + kChunkBytes;
  }
  // The caller must set next and used before the block is read.
  auto* block = reinterpret_cast<Block*>(next_block_);
  next_block_ += kBlockBytes;
  return block;
}

void DurationStore::Add(float value) {
  if (!groups_) groups_ = std::make_unique<std::unique_ptr<Group>[]>(kGroups);
  const std::uint32_t key = KeyOf(value);
  // Key bits 23 to 31 choose the group and bits 16 to 22 the bucket: 1.0f, key 0xbf800000, goes to
  // group 383, bucket 0.
  std::unique_ptr<Group>& group = groups_[key >> 23];
  if (!group) group = std::make_unique<Group>();
  Bucket& bucket = (*group)[(key >> 16) & (kBucketsPerGroup - 1)];
  Block* block = bucket.last;
  if (block == nullptr || block->used == Block::kValues) {
    // May throw, and comes before the bucket, its count or size_ change, so a failed Add leaves
    // the stored values intact.
    Block* fresh = NewBlock();
    fresh->next = block;
    fresh->used = 0;
    bucket.last = block = fresh;
  }
  block->low[block->used++] = static_cast<std::uint16_t>(key);
  ++bucket.count;
  ++size_;
}

float DurationStore::KthLargest(std::size_t k) const {
  // Keeps an empty store away from groups_, which may still be null.
  if (k == 0 || k > size_) return 0;
  std::size_t above = 0;  // values in the buckets passed
  for (std::size_t g = kGroups; g-- > 0;) {
    const Group* group = groups_[g].get();
    if (group == nullptr) continue;
    for (std::size_t b = kBucketsPerGroup; b-- > 0;) {
      const Bucket& bucket = (*group)[b];
      // With counts 3 and 4 from the top and k = 5, the first bucket is passed (3 < 5) and the
      // second holds the answer (3 + 4 >= 5), at index 5 - 3 - 1 = 1 in descending order.
      if (above + bucket.count < k) {
        above += bucket.count;
        continue;
      }
      std::vector<std::uint16_t> low;
      low.reserve(bucket.count);
      for (const Block* block = bucket.last; block != nullptr; block = block->next) {
        low.insert(low.end(), block->low, block->low + block->used);
      }
      const auto nth = low.begin() + static_cast<std::ptrdiff_t>(k - above - 1);
      std::nth_element(low.begin(), nth, low.end(), std::greater<>());
      // The table position supplies the upper half of the key, which is why only the lower half
      // had to be stored.
      return ValueOf(static_cast<std::uint32_t>(g << 23 | b << 16 | *nth));
    }
  }
  return 0;  // not reached: the counts add up to size_
}

}  // namespace vantor::telemetry
