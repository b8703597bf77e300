// The memory of an HTTP/2 server session.
//
// nghttp2 allocates, as it creates a session, blocks the session keeps for its whole
// life, two of them a page or more: the outbound frame buffer (16 KiB and a few bytes,
// into which each frame is written before it is sent) and the stream map's table (4 KiB,
// zero-filled). From the heap, in memory that earlier allocations have written, all of
// both would count from the start. Here the blocks of a page or more that a session
// allocates while it is created come from page slots instead: a connection that has sent
// only its SETTINGS has written one page of its frame buffer and none of its stream
// table, and a frame buffer's later pages take memory only once a frame that large has
// been sent. The slots go back to the system when the session ends (one system call per
// connection, none per request). Every other block, and every block allocated after the
// session's creation, comes from the heap.
#pragma once

#include <nghttp2/nghttp2.h>

#include "lib/base/pageslots.h"

namespace vantor::httpserver {

class H2Memory final {
 public:
  // Takes its slots from `slots`, which must outlive every session made here.
  explicit H2Memory(PageSlots& slots) noexcept;
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  // nghttp2_session_server_new3 with this memory; this object must outlive the session.
  int NewServerSession(nghttp2_session** session, const nghttp2_session_callbacks* callbacks, void* user_data,
                       const nghttp2_option* option);

  // The allocation functions nghttp2 calls. Between BeginCreation and EndCreation (what
  // NewServerSession does around the creation), blocks of at least a page that fit a slot
  // come from the slots, and from the heap when none is left.
  nghttp2_mem* Mem() noexcept { return &mem_; }
  void BeginCreation() noexcept { creating_ = true; }
  void EndCreation() noexcept { creating_ = false; }

  // The slots every server session takes from: each fits the frame buffer, and there are
  // enough for 32,768 connections before sessions take their blocks from the heap.
  static PageSlots& SessionSlots();

 private:
  static void* Malloc(std::size_t size, void* memory);
  static void Free(void* block, void* memory);
  static void* Calloc(std::size_t count, std::size_t size, void* memory);
  static void* Realloc(void* block, std::size_t size, void* memory);

  // A slot when one should and can serve `size` bytes, else null.
  void* SlotFor(std::size_t size) noexcept;

  PageSlots& slots_;
  nghttp2_mem mem_;
  bool creating_ = false;
};

}  // namespace vantor::httpserver
