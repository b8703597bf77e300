/*
 * Hands an nghttp2 session its memory from per-class lists of freed blocks, and opens client
 * sessions that use it. The four static functions are the ones nghttp2 calls, with the
 * ClientSessionMemory handed back as their last argument; Take pops a block from the list of its
 * class and Give pushes it back. A header in front of each block carries the class from one to the
 * other, so a block must come back through these functions and never go to free directly.
 */
#include "lib/rpcclient/h2clientsession.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VANTOR_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define VANTOR_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define VANTOR_POISON(address, size) ((void)(address), (void)(size))
#define VANTOR_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace vantor::rpcclient {
namespace {

// Each block starts with a header that names its class (or kFromHeap), as long as the
// heap's alignment so that what follows it is aligned as malloc's blocks are.
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);
constexpr std::size_t kFromHeap = std::numeric_limits<std::size_t>::max();

std::size_t& ClassOf(void* block) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - kHeaderBytes);
}
void* Start(void* block) { return static_cast<char*>(block) - kHeaderBytes; }

// What a block of class `c` holds.
constexpr std::size_t Capacity(std::size_t c) { return (c + 1) * ClientSessionMemory::kClassBytes; }

// The header gets `c` whatever `size` is, so the caller must pass a class whose capacity is
// `size`, or kFromHeap. Null when the sum would overflow or the heap is exhausted.
void* FromHeap(std::size_t size, std::size_t c) {
  if (size > std::numeric_limits<std::size_t>::max() - kHeaderBytes) return nullptr;
  void* start = std::malloc(kHeaderBytes + size);
  if (start == nullptr) return nullptr;
  void* block = static_cast<char*>(start) + kHeaderBytes;
  ClassOf(block) = c;
  return block;
}

}  // namespace

ClientSessionMemory::ClientSessionMemory() noexcept
    : mem_{this, &ClientSessionMemory::Malloc, &ClientSessionMemory::Free, &ClientSessionMemory::Calloc,
           &ClientSessionMemory::Realloc} {}

ClientSessionMemory::~ClientSessionMemory() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* block = free_[c]) {
      VANTOR_UNPOISON(block, Capacity(c));
      free_[c] = block->next;
      std::free(Start(block));
    }
  }
}

void* ClientSessionMemory::Take(std::size_t size) noexcept {
  if (size > kLargestKept) return FromHeap(size, kFromHeap);
  // Rounds up to whole classes: 1 to 64 bytes give class 0, 65 gives 1, 1024 gives 15, the last
  // one.
  const std::size_t c = size == 0 ? 0 : (size - 1) / kClassBytes;
  if (FreeBlock* block = free_[c]) {
    // The link to the next block lies in the block's own bytes, so they must be readable before it
    // is followed.
    VANTOR_UNPOISON(block, Capacity(c));
    free_[c] = block->next;
    kept_bytes_ -= Capacity(c);
    return block;
  }
  // Allocated at the full size of its class, so that the block can later serve any request of that
  // class.
  return FromHeap(Capacity(c), c);
}

void ClientSessionMemory::Give(void* block) noexcept {
  const std::size_t c = ClassOf(block);
  if (c == kFromHeap || kept_bytes_ + Capacity(c) > kKeptBytes) {
    std::free(Start(block));
    return;
  }
  auto* kept = static_cast<FreeBlock*>(block);
  kept->next = free_[c];
  free_[c] = kept;
  kept_bytes_ += Capacity(c);
  VANTOR_POISON(block, Capacity(c));
}

void* ClientSessionMemory::Malloc(std::size_t size, void* memory) {
  return static_cast<ClientSessionMemory*>(memory)->Take(size);
}

void ClientSessionMemory::Free(void* block, void* memory) {
  if (block != nullptr) static_cast<ClientSessionMemory*>(memory)->Give(block);
}

void* ClientSessionMemory::Calloc(std::size_t count, std::size_t size, void* memory) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = Malloc(count * size, memory);
  // A reused block still holds its last user's bytes.
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* ClientSessionMemory::Realloc(void* block, std::size_t size, void* memory) {
  if (block == nullptr) return Malloc(size, memory);
  const std::size_t c = ClassOf(block);
  // A heap block stays one even when it shrinks below kLargestKept; realloc moves its header along
  // with the contents.
  if (c == kFromHeap) {
    if (size > std::numeric_limits<std::size_t>::max() - kHeaderBytes) return nullptr;
    void* start = std::realloc(Start(block), kHeaderBytes + size);
    return start == nullptr ? nullptr : static_cast<char*>(start) + kHeaderBytes;
  }
  if (size <= Capacity(c)) return block;
  void* moved = Malloc(size, memory);
  if (moved == nullptr) return nullptr;
  // Reading the whole old capacity stays inside both blocks, since `size` is larger than it here.
  std::memcpy(moved, block, Capacity(c));
  Free(block, memory);
  return moved;
}

nghttp2_session* NewClientSession(const nghttp2_session_callbacks* callbacks, void* user_data,
                                  const ClientSessionWindows& windows, ClientSessionMemory* memory) {
  nghttp2_session* session = nullptr;
  if (nghttp2_session_client_new3(&session, callbacks, user_data, nullptr,
                                  memory != nullptr ? memory->Mem() : nullptr) != 0)
    return nullptr;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(windows.stream)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, windows.max_header_list},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 stands for the connection, whose window SETTINGS cannot change; nghttp2 queues a
  // WINDOW_UPDATE for it instead.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, windows.connection);
  return session;
}

}  // namespace vantor::rpcclient
