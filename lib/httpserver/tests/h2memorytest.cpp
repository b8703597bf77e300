// The memory of HTTP/2 server sessions: which blocks come from page slots, and that every
// block goes back where it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lib/base/platform.h"
#include "lib/httpserver/h2memory.h"

namespace vantor::httpserver {
namespace {

// Checks where H2Memory takes the blocks that nghttp2 asks for through its nghttp2_mem table: from
// a PageSlots pool between BeginCreation and EndCreation, otherwise from the heap. The first two
// tests call the table's functions directly, and the last runs two real sessions over one shared
// pool. Owns() tells where a block came from, and Taken() must be back at zero once the blocks are
// freed.
constexpr std::size_t kSlotBytes = 16 * 1024 + 10;

// The calloc branch divides by 16, so a size that isn't a multiple of 16 would come out short of
// what the caller then reads and fills.
void* Allocate(nghttp2_mem* mem, const std::string& how, std::size_t size) {
  if (how == "malloc") return mem->malloc(size, mem->mem_user_data);
  if (how == "calloc") return mem->calloc(size / 16, 16, mem->mem_user_data);
  return mem->realloc(nullptr, size, mem->mem_user_data);
}

TEST(H2Memory, BlocksOfAPageOrMoreMadeDuringCreationComeFromSlots) {
  struct Case {
    std::string how;
    std::size_t size;
    bool creating;
    bool from_slot;
  };
  const std::size_t page = platform::PageSize();
  const Case cases[] = {
      {"malloc", kSlotBytes, true, true}, {"realloc", kSlotBytes, true, true},
      {"calloc", page, true, true},       {"malloc", page - 16, true, false},
      {"malloc", 32 * 1024, true, false}, {"malloc", kSlotBytes, false, false},
      {"calloc", page, false, false},
  };
  PageSlots slots(kSlotBytes, 8);
  H2Memory memory(slots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how + " " + std::to_string(c.size) + (c.creating ? " creating" : ""));
    if (c.creating) memory.BeginCreation();
    void* block = Allocate(memory.Mem(), c.how, c.size);
    memory.EndCreation();
    ASSERT_NE(block, nullptr);
    // With 4 KiB pages, 4096 and 16394 bytes get a slot during creation, while 4080 is under a
    // page and 32768 is larger than a slot.
    EXPECT_EQ(slots.Owns(block), c.from_slot);
    if (c.how == "calloc") {
      const auto* bytes = static_cast<const unsigned char*>(block);
      EXPECT_EQ(std::count(bytes, bytes + c.size, 0), static_cast<std::ptrdiff_t>(c.size));
    }
    // Besides proving the block writable to its end, this dirties the slots, so a later calloc
    // served from a used one has to clear it to pass the zero count.
    std::memset(block, 0x5a, c.size);
    memory.Mem()->free(block, memory.Mem()->mem_user_data);
    EXPECT_EQ(slots.Taken(), 0u);
  }
}

TEST(H2Memory, ABlockGrownPastItsSlotMovesWithItsContents) {
  PageSlots slots(kSlotBytes, 2);
  H2Memory memory(slots);
  nghttp2_mem* mem = memory.Mem();
  memory.BeginCreation();
  char* block = static_cast<char*>(mem->malloc(kSlotBytes, mem->mem_user_data));
  memory.EndCreation();
  ASSERT_TRUE(slots.Owns(block));
  for (std::size_t i = 0; i < kSlotBytes; ++i) block[i] = static_cast<char>(i % 251);

  EXPECT_EQ(mem->realloc(block, 100, mem->mem_user_data), block) << "a smaller size stays in its slot";
  char* grown = static_cast<char*>(mem->realloc(block, 64 * 1024, mem->mem_user_data));
  ASSERT_NE(grown, nullptr);
  EXPECT_FALSE(slots.Owns(grown));
  EXPECT_EQ(slots.Taken(), 0u);
  // The block was last resized to 100 bytes, yet all 16394 must survive, so the move has to copy
  // the slot's full content and not just the latest size.
  for (std::size_t i = 0; i < kSlotBytes; ++i) ASSERT_EQ(grown[i], static_cast<char>(i % 251)) << i;
  mem->free(grown, mem->mem_user_data);
}

TEST(H2Memory, SessionsTakeTheHeapWhenTheSlotsRunOut) {
  PageSlots slots(kSlotBytes, 1);
  {
    // Declared before the sessions and so destroyed after them: nghttp2_session_del still frees
    // through these objects.
    H2Memory first_memory(slots), second_memory(slots);
    std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
        nullptr, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks* made = nullptr;
    ASSERT_EQ(nghttp2_session_callbacks_new(&made), 0);
    callbacks.reset(made);
    using Session = std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)>;
    Session first(nullptr, nghttp2_session_del), second(nullptr, nghttp2_session_del);
    nghttp2_session* session = nullptr;
    ASSERT_EQ(first_memory.NewServerSession(&session, callbacks.get(), nullptr, nullptr), 0);
    first.reset(session);
    EXPECT_EQ(slots.Taken(), 1u) << "this nghttp2 no longer makes a block of a page or more at creation";
    ASSERT_EQ(second_memory.NewServerSession(&session, callbacks.get(), nullptr, nullptr), 0);
    second.reset(session);
    EXPECT_EQ(slots.Taken(), 1u);

    // Both sessions work: each sends its SETTINGS and acknowledges the client's.
    const std::string preface =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    for (nghttp2_session* s : {first.get(), second.get()}) {
      ASSERT_EQ(nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
      ASSERT_EQ(
          nghttp2_session_mem_recv(s, reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size()),
          static_cast<ssize_t>(preface.size()));
      const std::uint8_t* out = nullptr;
      std::string sent;
      // Each call hands out one chunk, valid only until the next call, hence the copy; 0 means
      // nothing is left to send.
      for (ssize_t n; (n = nghttp2_session_mem_send(s, &out)) > 0;)
        sent.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
      // Two 9-byte frames, an empty SETTINGS and then one with the ACK flag; the explicit 18 keeps
      // the embedded zero bytes.
      EXPECT_EQ(sent, std::string("\0\0\0\4\0\0\0\0\0\0\0\0\4\1\0\0\0\0", 18));
    }
  }
  EXPECT_EQ(slots.Taken(), 0u);
}

}  // namespace
}  // namespace vantor::httpserver
