// Equal slots of whole pages, carved from one reservation of address space.
//
// A slot's pages take memory only once written, and a slot given back returns its memory
// to the system, so a large block of which little is ever written costs only the pages
// written, and a slot taken again reads zero. Taking and giving back are thread-safe (one
// short lock), and a slot may be given back on any thread. Giving back is a system call:
// slots are for blocks made once per long-lived object (a connection), not per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vantor {

class PageSlots final {
 public:
  // Slots committed at once when the ones in use run out.
  static constexpr std::size_t kCommitStep = 64;

  // Room for `count` slots of `slot_bytes` rounded up to whole pages. The address space
  // is reserved here; its pages count against the memory limit only as slots are first
  // used. When the system refuses the reservation, Take always returns null.
  PageSlots(std::size_t slot_bytes, std::size_t count) noexcept;
  // Every slot must have been given back.
  ~PageSlots();
  PageSlots(const PageSlots&) = delete;
  PageSlots& operator=(const PageSlots&) = delete;

  // A slot of SlotBytes() that reads zero; null when every slot is taken or the system
  // refuses memory.
  void* Take() noexcept;
  // Gives back a slot from Take; its memory goes back to the system.
  void Give(void* slot) noexcept;
  // True when `p` points into one of this object's slots, taken or not. Takes no lock.
  bool Owns(const void* p) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return address >= begin_ && address < end_;
  }

  std::size_t SlotBytes() const noexcept { return slot_bytes_; }
  // Slots taken and not given back.
  std::size_t Taken() const;

 private:
  const std::size_t slot_bytes_;
  const std::size_t count_;
  char* const base_;
  const std::uintptr_t begin_;
  const std::uintptr_t end_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;             // slots ever handed out, from the start of the reservation
  std::size_t committed_ = 0;        // slots whose pages are readable and writable
  std::vector<std::uint32_t> free_;  // slots given back, the last one first taken again
};

}  // namespace vantor
