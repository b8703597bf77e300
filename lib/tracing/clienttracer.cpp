#include "lib/tracing/clienttracer.h"

#include <memory>
#include <utility>
#include <vector>

#include "lib/base/threadlocalpool.h"
#include "lib/tracing/propagator.h"

namespace vantor::tracing {
namespace {

// The span of one call, taken from and given back to a per-thread pool.
class CallSpan final : public rpcclient::ClientSpan {
 public:
  Span span;

  void End(const rpcclient::CallStatus& status, std::size_t reply_size) noexcept override;
};

using CallSpanPool = ThreadLocalPool<std::unique_ptr<CallSpan>, 64>;

void AddMessageEvent(Span& span, SpanRecord& record, std::string_view type, std::size_t size) {
  record.AddEvent("message", span.NowNanos());
  record.AddEventString("message.type", type);
  record.AddEventInt("message.id", 1);
  record.AddEventInt("message.uncompressed_size", static_cast<std::int64_t>(size));
}

void AddPeer(SpanRecord& record, std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || target.find(':', colon + 1) != std::string_view::npos) return;
  const std::string_view host = target.substr(0, colon);
  record.AddString("net.peer.ip", host.empty() ? std::string_view("127.0.0.1") : host);
  record.AddString("net.peer.port", target.substr(colon + 1));
}

void CallSpan::End(const rpcclient::CallStatus& status, std::size_t reply_size) noexcept {
  if (SpanRecord* record = span.Record()) {
    try {
      if (status.ok()) {
        AddMessageEvent(span, *record, "RECEIVED", reply_size);
        record->AddInt("rpc.grpc.status_code", 0);
      } else {
        record->status = StatusCode::kError;
        if (status.HasCode()) {
          record->status_message = status.message();
          record->AddInt("rpc.grpc.status_code", status.code());
        } else {
          record->status_message = status.Text();
        }
      }
    } catch (...) {
      // Out of memory: the span ends with what it has.
    }
  }
  span.End();
  CallSpanPool::Give(std::unique_ptr<CallSpan>(this));
}

}  // namespace

rpcclient::ClientSpan* RpcClientTracer::StartSpan(Context& ctx, std::string_view method,
                                                  std::string_view target,
                                                  const google::protobuf::Message& request) {
  const TracerProvider* provider = tracing_.Provider();
  if (provider == nullptr) return nullptr;
  std::unique_ptr<CallSpan> call = CallSpanPool::Take();
  if (!call) call = std::make_unique<CallSpan>();

  const std::string_view name = method.substr(method.starts_with('/') ? 1 : 0);
  call->span = provider->StartSpan(ctx.Span(), SpanKind::kClient, name);
  if (SpanRecord* record = call->span.Record()) {
    record->AddString("rpc.system", "grpc");
    if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
      if (slash > 0) record->AddString("rpc.service", name.substr(0, slash));
      if (slash + 1 < name.size()) record->AddString("rpc.method", name.substr(slash + 1));
    }
    AddPeer(*record, target);
    AddMessageEvent(call->span, *record, "SENT", request.ByteSizeLong());
  }

  // The call's metadata without trace entries of its own, then the new span's.
  std::vector<KeyValue> metadata;
  metadata.reserve(ctx.Metadata().size() + 3);
  for (const KeyValue& entry : ctx.Metadata()) {
    if (entry.first != "traceparent" && entry.first != "tracestate" && entry.first != "baggage") {
      metadata.push_back(entry);
    }
  }
  std::string scratch;
  InjectTraceHeaders(call->span.Context(), ctx.Baggage(), scratch,
                     [&](std::string_view key, std::string_view value) {
                       metadata.emplace_back(std::string(key), std::string(value));
                     });
  ctx = ctx.WithSpanAndMetadata(call->span.Context(), std::move(metadata));
  return call.release();
}

}  // namespace vantor::tracing
