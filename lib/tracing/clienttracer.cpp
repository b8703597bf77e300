#include "lib/tracing/clienttracer.h"

#include <memory>
#include <utility>
#include <vector>

#include "lib/base/metadatalists.h"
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

void AddMessageEvent(SpanRecord& record, std::int64_t time_ns, std::string_view type, std::size_t size) {
  record.AddEvent("message", time_ns);
  record.AddEventString(KnownKey::kMessageType, type);
  record.AddEventInt(KnownKey::kMessageId, 1);
  record.AddEventInt(KnownKey::kMessageUncompressedSize, static_cast<std::int64_t>(size));
}

void AddPeer(SpanRecord& record, std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || target.find(':', colon + 1) != std::string_view::npos) return;
  const std::string_view host = target.substr(0, colon);
  record.AddString(KnownKey::kNetPeerIp, host.empty() ? std::string_view("127.0.0.1") : host);
  record.AddString(KnownKey::kNetPeerPort, target.substr(colon + 1));
}

void CallSpan::End(const rpcclient::CallStatus& status, std::size_t reply_size) noexcept {
  if (SpanRecord* record = span.Record()) {
    // The reply is received as the span ends: one reading of the clock serves both.
    const std::int64_t now = span.NowNanos();
    try {
      if (status.ok()) {
        AddMessageEvent(*record, now, "RECEIVED", reply_size);
        record->AddInt(KnownKey::kRpcGrpcStatusCode, 0);
      } else {
        record->status = StatusCode::kError;
        if (status.HasCode()) {
          record->status_message = status.message();
          record->AddInt(KnownKey::kRpcGrpcStatusCode, status.code());
        } else {
          record->status_message = status.Text();
        }
      }
    } catch (...) {
      // Out of memory: the span ends with what it has.
    }
    span.EndAt(now);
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
    record->AddString(KnownKey::kRpcSystem, "grpc");
    if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
      if (slash > 0) record->AddString(KnownKey::kRpcService, name.substr(0, slash));
      if (slash + 1 < name.size()) record->AddString(KnownKey::kRpcMethod, name.substr(slash + 1));
    }
    AddPeer(*record, target);
    // The request is sent as the span starts.
    AddMessageEvent(*record, record->start_ns, "SENT", request.ByteSizeLong());
  }

  // The call's metadata without trace entries of its own, then the new span's, written
  // over the entries of a list that served an earlier call, whose strings keep their
  // storage.
  std::vector<KeyValue> metadata = MetadataLists::Take();
  std::size_t used = 0;
  const auto put = [&metadata, &used](std::string_view key, std::string_view value) {
    if (used == metadata.size()) metadata.emplace_back();
    metadata[used].first.assign(key);
    metadata[used].second.assign(value);
    ++used;
  };
  for (const auto& [key, value] : ctx.Metadata()) {
    if (key != "traceparent" && key != "tracestate" && key != "baggage") put(key, value);
  }
  const Baggage& baggage = ctx.Baggage();
  std::string scratch = baggage.empty() ? std::string() : ThreadLocalPool<std::string>::Take();
  InjectTraceHeaders(call->span.Context(), baggage, scratch, put);
  if (!baggage.empty()) ThreadLocalPool<std::string>::Give(std::move(scratch));
  metadata.resize(used);
  ctx = ctx.WithSpanAndMetadata(call->span.Context(), std::move(metadata));
  return call.release();
}

}  // namespace vantor::tracing
