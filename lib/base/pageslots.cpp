/*
 * Serves equal page-rounded slots from one reservation. Take reuses a returned slot first and
 * otherwise the next fresh one, making pages accessible a batch ahead, so used_ <= committed_ <=
 * count_ holds. Give drops a slot's memory before listing it, which is why a reused slot needs no
 * clearing.
 */
#include "lib/base/pageslots.h"

#include <algorithm>
#include <limits>

#include "lib/base/platform.h"

namespace vantor {
namespace {

std::size_t WholePages(std::size_t bytes) {
  const std::size_t page = platform::PageSize();
  // With 4096-byte pages 5000 becomes 8192, and 0 still gets one page.
  return std::max<std::size_t>(1, (bytes + page - 1) / page) * page;
}

}  // namespace

// The cap on `count` keeps each slot index within the 32-bit entries of free_.
PageSlots::PageSlots(std::size_t slot_bytes, std::size_t count) noexcept
    : slot_bytes_(WholePages(slot_bytes)),
      count_(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max())),
      base_(static_cast<char*>(platform::ReserveAddressSpace(slot_bytes_ * count_))),
      begin_(reinterpret_cast<std::uintptr_t>(base_)),
      end_(base_ == nullptr ? begin_ : begin_ + slot_bytes_ * count_) {}

PageSlots::~PageSlots() {
  if (base_ != nullptr) platform::FreeAddressSpace(base_, slot_bytes_ * count_);
}

void* PageSlots::Take() noexcept {
  std::lock_guard lock(mutex_);
  if (!free_.empty()) {
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    return base_ + std::size_t{slot} * slot_bytes_;
  }
  if (base_ == nullptr || used_ == count_) return nullptr;
  if (used_ == committed_) {
    // With a count_ of 100 the batches are 64 and then 36 slots.
    const std::size_t step = std::min(kCommitStep, count_ - committed_);
    if (!platform::CommitPages(base_ + committed_ * slot_bytes_, step * slot_bytes_)) return nullptr;
    committed_ += step;
  }
  return base_ + used_++ * slot_bytes_;
}

void PageSlots::Give(void* slot) noexcept {
  // Must come before the listing: once listed, the slot may be another thread's, whose writes this
  // would wipe.
  platform::ReleasePages(slot, slot_bytes_);
  const auto index = static_cast<std::uint32_t>((static_cast<char*>(slot) - base_) / slot_bytes_);
  std::lock_guard lock(mutex_);
  try {
    free_.push_back(index);
  } catch (...) {
    // Without room to list it, the slot stays out of use; its memory is already returned.
  }
}

std::size_t PageSlots::Taken() const {
  std::lock_guard lock(mutex_);
  return used_ - free_.size();
}

}  // namespace vantor
