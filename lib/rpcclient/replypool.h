// Reply messages kept for reuse on the thread that makes the calls.
//
// A cleared message keeps its nested messages and string buffers, so decoding the next
// reply into it allocates nothing while that reply is no larger: a call takes its reply
// message from here when its reply arrives (or, when the reply is decoded on another
// thread, as it leaves the caller's thread), so calls that wait for their replies hold
// none; the caller gives the message back once it has used the reply. Each thread keeps at most kKept
// messages, and messages of kKeptBytes together at most (as their callers weigh them), so that a burst of
// large replies leaves a bounded amount of memory behind.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vantor::rpcclient {

template <typename Message>
class ReplyPool final {
 public:
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kKeptBytes = 8 << 20;

  // A cleared message, recycled when this thread has one.
  static Message Take() {
    Kept& kept = ThisThread();
    if (kept.messages.empty()) return Message();
    Entry entry = std::move(kept.messages.back());
    kept.messages.pop_back();
    kept.bytes -= entry.bytes;
    return std::move(entry.message);
  }

  // Clears `message` and keeps it for a later Take on this thread, unless enough are
  // kept already. `bytes` is the size of the content it held (its encoded or JSON size,
  // about), which counts against kKeptBytes.
  static void Give(Message&& message, std::size_t bytes) {
    Kept& kept = ThisThread();
    if (kept.messages.size() >= kKept || bytes > kKeptBytes - kept.bytes) return;
    message.Clear();
    if (kept.messages.capacity() == 0) kept.messages.reserve(kKept);
    kept.messages.push_back(Entry{std::move(message), bytes});
    kept.bytes += bytes;
  }

  // How many messages this thread keeps, and their weight together.
  static std::size_t KeptCount() { return ThisThread().messages.size(); }
  static std::size_t KeptBytes() { return ThisThread().bytes; }

 private:
  struct Entry {
    Message message;
    std::size_t bytes = 0;
  };
  struct Kept {
    std::vector<Entry> messages;
    std::size_t bytes = 0;
  };
  static Kept& ThisThread() {
    thread_local Kept kept;
    return kept;
  }
};

}  // namespace vantor::rpcclient
