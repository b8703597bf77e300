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
#include <vector>

namespace vantor::rpcclient {

template <typename Message>
class ReplyPool final {
 public:
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kMaxBytes = 16 * 1024;  // encoded size of a kept message

  // A cleared message, recycled when this thread has one.
  static Message Take() {
    std::vector<Message>& kept = Kept();
    if (kept.empty()) return Message();
    Message message = std::move(kept.back());
    kept.pop_back();
    return message;
  }

  // Clears `message` and keeps it for a later Take on this thread, unless enough are
  // kept or its content is large.
  static void Give(Message&& message) {
    std::vector<Message>& kept = Kept();
    if (kept.size() >= kKept || message.ByteSizeLong() > kMaxBytes) return;
    message.Clear();
    kept.push_back(std::move(message));
  }

  // How many messages this thread keeps.
  static std::size_t KeptCount() { return Kept().size(); }

 private:
  static std::vector<Message>& Kept() {
    thread_local std::vector<Message> kept;
    return kept;
  }
};

}  // namespace vantor::rpcclient
