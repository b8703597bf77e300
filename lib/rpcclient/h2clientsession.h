// The opening of a client HTTP/2 session as the gateway's gRPC connections make it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>

namespace vantor::rpcclient {

struct ClientSessionWindows {
  std::int32_t stream = 0;            // each stream's receive window
  std::int32_t connection = 0;        // the connection's receive window
  std::uint32_t max_header_list = 0;  // the largest header list the peer may send
};

// A client session with `callbacks` and `user_data`, its preface and SETTINGS queued:
// no server push, the stream window and header list limit of `windows`, and the
// connection's window opened to `windows.connection`. Null when nghttp2 has no memory.
nghttp2_session* NewClientSession(const nghttp2_session_callbacks* callbacks, void* user_data,
                                  const ClientSessionWindows& windows);

}  // namespace vantor::rpcclient
