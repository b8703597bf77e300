// What a backend connection keeps for one call while the call is on it: the HTTP/2
// stream, the request still to send, the reply as it arrives, and the call's deadline.
// It lives inside the call, so a call costs the connection no allocation of its own. A
// call sent again on another connection starts with a fresh one (Reset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/deadlinelist.h"

namespace vantor::rpcclient {

class H2Transport;
class UnaryCall;

// The call's deadline, listed on the loop of the connection that carries the call.
struct CallDeadline final : DeadlineList::Entry {
  UnaryCall* call = nullptr;

 protected:
  void Due(std::shared_ptr<DeadlineList::Entry> self) override;
};

struct CallStream {
  enum class Phase : std::uint8_t { kNew, kInFlight, kDone };

  Phase phase = Phase::kNew;
  bool queued = false;        // waiting for room for a stream on the connection
  bool headers_sent = false;  // the HEADERS frame went out: the server may have seen the call
  std::int32_t stream_id = 0;
  SteadyClock::duration sent_timeout{};  // the "grpc-timeout" sent, zero when none

  // Request: the message size, and the framed bytes when they could not be written
  // straight into the connection's frame buffer.
  std::size_t request_size = 0;
  std::string request;
  std::size_t request_sent = 0;
  bool request_written = false;

  // Reply: the framed message bytes when they came in more than one piece.
  std::string reply;
  std::size_t reply_size = 0;  // the encoded size of the message that arrived
  bool reply_seen = false;     // a message arrived
  bool reply_decoded = false;  // and was decoded into the reply
  bool reply_invalid = false;  // or could not be (compressed, torn or not the message)
  int http_status = 0;
  bool grpc_content = false;
  std::optional<int> grpc_status;
  std::string grpc_message;

  // The connection's hold on the call while it is queued or its stream exists, and its
  // place in the connection's list of such calls.
  H2Transport* transport = nullptr;
  std::shared_ptr<UnaryCall> hold;
  UnaryCall* earlier = nullptr;
  UnaryCall* later = nullptr;

  CallDeadline deadline;

  // Back to the state of a call not yet sent. The call must have left its connection
  // (no hold, no listed deadline).
  void Reset() {
    phase = Phase::kNew;
    queued = false;
    headers_sent = false;
    stream_id = 0;
    sent_timeout = {};
    request_size = 0;
    request.clear();
    request_sent = 0;
    request_written = false;
    reply.clear();
    reply_seen = false;
    reply_decoded = false;
    reply_invalid = false;
    http_status = 0;
    grpc_content = false;
    grpc_status.reset();
    grpc_message.clear();
  }
};

}  // namespace vantor::rpcclient
