/*
 * Exercises the allocator that ClientSessionMemory supplies to nghttp2, first on its own and then
 * under a real session. The first tests call the function table from Mem() directly, handing
 * mem_user_data back on each call, and watch KeptBytes() to see which freed blocks are held for
 * reuse. The last test gives the memory to a client session and trades requests with a server
 * session through byte buffers, without a socket. The memory has to outlive every block taken from
 * it, so it is declared first in each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/rpcclient/h2clientsession.h"

namespace vantor::rpcclient {
namespace {

using Memory = ClientSessionMemory;

// Borrows both strings, so they must live until the submit call returns; with no NO_COPY flag set,
// nghttp2 copies them there. The const_cast only satisfies the struct's non-const pointers.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

TEST(ClientSessionMemory, FreedSmallBlocksAreReusedWithinTheirClass) {
  Memory memory;
  nghttp2_mem* mem = memory.Mem();
  void* block = mem->malloc(100, mem->mem_user_data);
  ASSERT_NE(block, nullptr);
  // Dirties the block, so that the zero check further down proves calloc cleared it.
  std::memset(block, 0x5a, 100);
  mem->free(block, mem->mem_user_data);
  // Counts the size of the class, not of the request: 100 bytes occupy a 128-byte block.
  EXPECT_EQ(memory.KeptBytes(), 128u);
  // Any size of the same class takes it; calloc clears what the last user left.
  auto* again = static_cast<unsigned char*>(mem->calloc(1, 120, mem->mem_user_data));
  EXPECT_EQ(again, block);
  EXPECT_EQ(memory.KeptBytes(), 0u);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(again[i], 0) << i;
  // Another class does not.
  void* other = mem->malloc(300, mem->mem_user_data);
  EXPECT_NE(other, again);
  // nghttp2 puts its own structs into these blocks, so they need the alignment that malloc would
  // give.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(other) % alignof(std::max_align_t), 0u);
  mem->free(again, mem->mem_user_data);
  mem->free(other, mem->mem_user_data);
  mem->free(nullptr, mem->mem_user_data);
}

TEST(ClientSessionMemory, ReallocKeepsTheContentAcrossClassesAndToTheHeap) {
  Memory memory;
  nghttp2_mem* mem = memory.Mem();
  std::string want;
  auto* block = static_cast<char*>(mem->realloc(nullptr, 10, mem->mem_user_data));
  // Going from 10 to 64 stays within one class, the next sizes grow far beyond it, and 3000 and 40
  // shrink again.
  for (std::size_t size : {10u, 64u, 65u, 700u, 1024u, 5000u, 70000u, 3000u, 40u}) {
    auto* grown = static_cast<char*>(mem->realloc(block, size, mem->mem_user_data));
    ASSERT_NE(grown, nullptr) << size;
    if (size == 64) {
      EXPECT_EQ(grown, block) << "a block that still fits its class stays put";
    }
    // Only the bytes common to both sizes must survive: 10 of them from 10 to 64, 3000 from 70000
    // to 3000. In the first round want is empty, so the block that was never written is not
    // compared.
    want.resize(std::min(want.size(), size));
    ASSERT_EQ(std::string(grown, want.size()), want) << size;
    while (want.size() < size) want.push_back(static_cast<char>('a' + want.size() % 26));
    // Writes the full new size, which gives the next round its content and would overrun a block
    // that is too small.
    std::memcpy(grown, want.data(), size);
    block = grown;
  }
  mem->free(block, mem->mem_user_data);
}

TEST(ClientSessionMemory, KeepsBoundedBytesAndNoLargeBlocks) {
  Memory memory;
  nghttp2_mem* mem = memory.Mem();
  void* large = mem->malloc(Memory::kLargestKept + 1, mem->mem_user_data);
  mem->free(large, mem->mem_user_data);
  EXPECT_EQ(memory.KeptBytes(), 0u);

  std::vector<void*> blocks;
  // Holds twice the kept limit at once, so that freeing the blocks must stop keeping them halfway.
  // The exact match below relies on kKeptBytes being a multiple of kLargestKept.
  for (std::size_t i = 0; i < 2 * Memory::kKeptBytes / Memory::kLargestKept; ++i)
    blocks.push_back(mem->malloc(Memory::kLargestKept, mem->mem_user_data));
  for (void* block : blocks) mem->free(block, mem->mem_user_data);
  EXPECT_EQ(memory.KeptBytes(), Memory::kKeptBytes);
  // The memory's end gives the kept blocks back (LeakSanitizer checks).
}

TEST(ClientSessionMemory, CallocRefusesAnOverflowingSize) {
  Memory memory;
  nghttp2_mem* mem = memory.Mem();
  // The product wraps to SIZE_MAX / 2 - 2, less than what was asked for, so it has to be refused
  // before it is used as a size.
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 3, mem->mem_user_data), nullptr);
  // Leaves a headroom of four bytes: a larger header or rounding added to the size would wrap to a
  // small number.
  EXPECT_EQ(mem->malloc(SIZE_MAX - 4, mem->mem_user_data), nullptr);
}

TEST(ClientSessionMemory, CarriesASessionThatExchangesFrames) {
  // A client and a server session talk through memory buffers, the client's blocks
  // taken from and given back to its memory (the sanitizer sees a kept block as freed).
  Memory memory;
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session* client = NewClientSession(callbacks, nullptr, {1 << 20, 1 << 24, 16 * 1024}, &memory);
  ASSERT_NE(client, nullptr);
  nghttp2_session* server = nullptr;
  ASSERT_EQ(nghttp2_session_server_new(&server, callbacks, nullptr), 0);
  // HTTP/2 requires the server to open with a SETTINGS frame, even an empty one. It is only queued
  // here and leaves with the first pump from the server.
  nghttp2_submit_settings(server, NGHTTP2_FLAG_NONE, nullptr, 0);
  // Moves all pending output of one session into the other, piece by piece, until mem_send has
  // nothing more. An ASSERT inside the lambda leaves only the lambda, so a failure is recorded but
  // the test goes on.
  auto pump = [](nghttp2_session* from, nghttp2_session* to) {
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(from, &data)) > 0;)
      ASSERT_EQ(nghttp2_session_mem_recv(to, data, static_cast<std::size_t>(n)), n);
  };
  std::size_t kept_after_first = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/Vantor/Call" + std::to_string(i);
    const nghttp2_nv headers[] = {
        Field(":method", "POST"),
        Field(":scheme", "http"),
        Field(":path", path),
        Field(":authority", "backend"),
    };
    // Without a data provider the request ends with its headers; the reply below does too, so each
    // round closes its stream.
    const std::int32_t id = nghttp2_submit_request(client, nullptr, headers, 4, nullptr, nullptr);
    ASSERT_GT(id, 0);
    pump(client, server);
    const nghttp2_nv reply[] = {Field(":status", "200")};
    ASSERT_EQ(nghttp2_submit_response(server, id, reply, 1, nullptr), 0);
    pump(server, client);
    // Delivers what the client queued in answer, such as the acknowledgement of the server's
    // SETTINGS in the first round.
    pump(client, server);
    if (i == 0) kept_after_first = memory.KeptBytes();
  }
  EXPECT_GT(kept_after_first, 0u);
  EXPECT_LE(memory.KeptBytes(), Memory::kKeptBytes);
  // Gives the session's blocks back to memory, which must still be alive at this point.
  nghttp2_session_del(client);
  nghttp2_session_del(server);
  nghttp2_session_callbacks_del(callbacks);
}

}  // namespace
}  // namespace vantor::rpcclient
