// Seams through which tracing and metrics join the call stages. The gateway makes its
// tracer and metrics objects at start-up and hands them to the client it builds (see
// RpcClient::Options); they stay for the life of the process. A client without one
// leaves its stage out.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "lib/base/context.h"
#include "lib/rpcclient/status.h"

namespace vantor::rpcclient {

// A client span opened for one call. The tracer that opened it owns it: End finishes the
// span and hands the object back to the tracer, so the call must not touch it after.
class ClientSpan {
 public:
  // Marks the span with the call's outcome and ends it. Called once. `reply_size` is the
  // encoded size of the reply message of a successful call.
  virtual void End(const CallStatus& status, std::size_t reply_size) noexcept = 0;

 protected:
  ~ClientSpan() = default;
};

class ClientTracer {
 public:
  virtual ~ClientTracer() = default;
  // Opens a client span for the call of `method` (the full path, "/Service/Method") on
  // the connection to `target`, as a child of the span in `ctx`, and replaces `ctx` with
  // a context that carries the new span and, in its metadata, the trace context to send
  // with the call. `request` is the call's request message. Returns null when it opens
  // no span (tracing is off); `ctx` is then unchanged.
  virtual ClientSpan* StartSpan(Context& ctx, std::string_view method, std::string_view target,
                                const google::protobuf::Message& request) = 0;
};

class ClientMetrics {
 public:
  // What the calls of one method are counted under.
  class Method {
   public:
    virtual ~Method() = default;
    // One finished call: its duration, and its status code (the gRPC code; 0 for
    // success, 2 for an error without status, such as a breaker rejection).
    virtual void Observe(std::chrono::nanoseconds duration, int code) = 0;
  };

  virtual ~ClientMetrics() = default;
  // True while calls are to be measured; asked on every call.
  virtual bool Enabled() const noexcept = 0;
  // The series of `method` (the full method path), asked once per method when the
  // connection first sees it; it lives as long as these metrics.
  virtual Method& ForMethod(std::string_view method) = 0;
};

}  // namespace vantor::rpcclient
