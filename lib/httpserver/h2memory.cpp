#include "lib/httpserver/h2memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/base/platform.h"

namespace vantor::httpserver {
namespace {

// The frame buffer: the largest frame payload nghttp2 sends, its 9-byte header and one
// byte of padding length.
constexpr std::size_t kFrameBufferBytes = 16 * 1024 + 10;
// Two slots per session; the reservation is address space, not memory.
constexpr std::size_t kSessionSlots = 64 * 1024;

}  // namespace

H2Memory::H2Memory(PageSlots& slots) noexcept
    : slots_(slots), mem_{this, &H2Memory::Malloc, &H2Memory::Free, &H2Memory::Calloc, &H2Memory::Realloc} {}

int H2Memory::NewServerSession(nghttp2_session** session, const nghttp2_session_callbacks* callbacks,
                               void* user_data, const nghttp2_option* option) {
  BeginCreation();
  const int result = nghttp2_session_server_new3(session, callbacks, user_data, option, &mem_);
  EndCreation();
  return result;
}

PageSlots& H2Memory::SessionSlots() {
  // Never destroyed: a session that ends during the process's exit still gives its slots
  // back to a live object.
  static PageSlots* const slots = new PageSlots(kFrameBufferBytes, kSessionSlots);
  return *slots;
}

void* H2Memory::SlotFor(std::size_t size) noexcept {
  if (!creating_ || size < platform::PageSize() || size > slots_.SlotBytes()) return nullptr;
  return slots_.Take();
}

void* H2Memory::Malloc(std::size_t size, void* memory) {
  if (void* slot = static_cast<H2Memory*>(memory)->SlotFor(size)) return slot;
  return std::malloc(size);
}

void H2Memory::Free(void* block, void* memory) {
  if (block == nullptr) return;
  PageSlots& slots = static_cast<H2Memory*>(memory)->slots_;
  if (slots.Owns(block)) {
    slots.Give(block);
  } else {
    std::free(block);
  }
}

void* H2Memory::Calloc(std::size_t count, std::size_t size, void* memory) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  // A slot reads zero when it is taken.
  if (void* slot = static_cast<H2Memory*>(memory)->SlotFor(count * size)) return slot;
  return std::calloc(count, size);
}

void* H2Memory::Realloc(void* block, std::size_t size, void* memory) {
  if (block == nullptr) return Malloc(size, memory);
  PageSlots& slots = static_cast<H2Memory*>(memory)->slots_;
  if (!slots.Owns(block)) return std::realloc(block, size);
  if (size <= slots.SlotBytes()) return block;
  // Larger than a slot: the block moves to the heap with everything it may hold.
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, slots.SlotBytes());
  slots.Give(block);
  return moved;
}

}  // namespace vantor::httpserver
