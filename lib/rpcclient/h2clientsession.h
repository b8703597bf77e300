// The opening of a client HTTP/2 session as the gateway's gRPC connections make it, and
// the memory such a session allocates from.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantor::rpcclient {

struct ClientSessionWindows {
  std::int32_t stream = 0;            // each stream's receive window
  std::int32_t connection = 0;        // the connection's receive window
  std::uint32_t max_header_list = 0;  // the largest header list the peer may send
};

// The allocation functions of one client session. nghttp2 makes and frees a few small
// blocks for every stream (the stream itself, the queued HEADERS frame with its copy of
// the header list, the header fields it decodes); blocks of up to kLargestKept bytes
// that the session frees are kept here, by size class, and handed out again, so a call
// costs no trip to the heap for them. Blocks of at most kKeptBytes together are kept;
// larger blocks and those beyond the limit go back to the heap, as does every kept
// block when this object is destroyed, which must come after the session's deletion.
// Not thread-safe: a session and its memory belong to one event loop.
class ClientSessionMemory final {
 public:
  static constexpr std::size_t kClassBytes = 64;
  static constexpr std::size_t kLargestKept = 1024;
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  ClientSessionMemory() noexcept;
  ~ClientSessionMemory();
  ClientSessionMemory(const ClientSessionMemory&) = delete;
  ClientSessionMemory& operator=(const ClientSessionMemory&) = delete;

  nghttp2_mem* Mem() noexcept { return &mem_; }

  // The bytes of the blocks kept for reuse.
  std::size_t KeptBytes() const noexcept { return kept_bytes_; }

 private:
  static constexpr std::size_t kClasses = kLargestKept / kClassBytes;

  struct FreeBlock {
    FreeBlock* next;
  };

  static void* Malloc(std::size_t size, void* memory);
  static void Free(void* block, void* memory);
  static void* Calloc(std::size_t count, std::size_t size, void* memory);
  static void* Realloc(void* block, std::size_t size, void* memory);

  void* Take(std::size_t size) noexcept;
  void Give(void* block) noexcept;

  std::array<FreeBlock*, kClasses> free_{};
  std::size_t kept_bytes_ = 0;
  nghttp2_mem mem_;
};

// A client session with `callbacks` and `user_data`, its preface and SETTINGS queued:
// no server push, the stream window and header list limit of `windows`, and the
// connection's window opened to `windows.connection`. Its blocks come from `memory`
// when given (which must then outlive the session), else from the heap. Null when
// nghttp2 has no memory.
nghttp2_session* NewClientSession(const nghttp2_session_callbacks* callbacks, void* user_data,
                                  const ClientSessionWindows& windows, ClientSessionMemory* memory = nullptr);

}  // namespace vantor::rpcclient
