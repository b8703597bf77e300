// The RPC tracing interceptor's tracer: a client span for every backend call.
#pragma once

#include <string_view>

#include "lib/rpcclient/callhooks.h"
#include "lib/tracing/tracer.h"

namespace vantor::tracing {

// While tracing is on, each call gets a client span, a child of the span in the call's
// context, named after the method without its leading "/" ("Vantor/GetBaseGoods...").
// The call goes on with the span in its context and "traceparent" (with "tracestate"
// and "baggage" when there are any) in its metadata, in place of any entries of those
// names. A recorded span carries "rpc.system" = "grpc", "rpc.service" and "rpc.method"
// (the name's parts around its first "/"), "net.peer.ip" and "net.peer.port" when the
// target is "host:port" with one colon ("127.0.0.1" for an empty host), the "message"
// events SENT before the call and RECEIVED after a success (with "message.id" 1 and the
// message's encoded size as "message.uncompressed_size"), and at the end
// "rpc.grpc.status_code" (0 on success) or, for a failure, status error with the gRPC
// status message (or the error's text when it carries no status, and then no code).
// While tracing is off calls pass untouched. `tracing` must outlive every call.
class RpcClientTracer final : public rpcclient::ClientTracer {
 public:
  explicit RpcClientTracer(const Tracing& tracing) : tracing_(tracing) {}

  rpcclient::ClientSpan* StartSpan(Context& ctx, std::string_view method, std::string_view target,
                                   const google::protobuf::Message& request) override;

 private:
  const Tracing& tracing_;
};

}  // namespace vantor::tracing
