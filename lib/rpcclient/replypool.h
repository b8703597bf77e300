// Reply messages kept for reuse on the thread that makes the calls.
//
// A cleared message keeps its nested messages and string buffers, so decoding the next
// reply into it allocates nothing while that reply is no larger: a call takes its reply
// message from here, and the caller gives the message back once it has used the reply.
// Each thread keeps at most kKept messages, and only messages whose content was small,
// so that one large reply does not stay in memory.
#pragma once

#include <cstddef>
#include <utility>

#include "lib/base/threadlocalpool.h"

namespace vantor::rpcclient {

template <typename Message>
class ReplyPool final {
 public:
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kMaxBytes = 16 * 1024;  // encoded size of a kept message

  // A cleared message, recycled when this thread has one.
  static Message Take() { return Pool::Take(); }

  // Clears `message` and keeps it for a later Take on this thread, unless enough are
  // kept or its content is large.
  static void Give(Message&& message) {
    if (Pool::KeptCount() >= kKept || message.ByteSizeLong() > kMaxBytes) return;
    message.Clear();
    Pool::Give(std::move(message));
  }

  // How many messages this thread keeps.
  static std::size_t KeptCount() { return Pool::KeptCount(); }

 private:
  using Pool = ThreadLocalPool<Message, kKept>;
};

}  // namespace vantor::rpcclient
