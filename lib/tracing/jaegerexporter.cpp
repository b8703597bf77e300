#include "lib/tracing/jaegerexporter.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>

#include "lib/base/print.h"
#include "lib/tracing/tracer.h"

namespace vantor::tracing {

namespace {

using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TMemoryBuffer;

// TagType of the collector's model.
enum TagType : std::int32_t { kString = 0, kBool = 2, kLong = 3 };

std::int64_t BigEndian64(const std::uint8_t* bytes) noexcept {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = x << 8 | bytes[i];
  return static_cast<std::int64_t>(x);
}

}  // namespace

// Writes batches through the binary protocol into a buffer that is kept and reused.
class JaegerBatchEncoder final {
 public:
  JaegerBatchEncoder() : buffer_(std::make_shared<TMemoryBuffer>(64 * 1024)), protocol_(buffer_) {}

  // The encoded batch; valid until the next Encode.
  std::string_view Encode(SpanBatch spans, const Resource& resource) {
    buffer_->resetBuffer();
    auto& p = protocol_;
    p.writeStructBegin("Batch");
    p.writeFieldBegin("process", T_STRUCT, 1);
    WriteProcess(resource);
    p.writeFieldEnd();
    p.writeFieldBegin("spans", T_LIST, 2);
    p.writeListBegin(T_STRUCT, static_cast<std::uint32_t>(spans.size()));
    for (const auto& record : spans) WriteSpan(*record);
    p.writeListEnd();
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    buffer_->getBuffer(&data, &size);
    return std::string_view(reinterpret_cast<const char*>(data), size);
  }

 private:
  void WriteTagHead(std::string_view key, TagType type) {
    protocol_.writeStructBegin("Tag");
    protocol_.writeFieldBegin("key", T_STRING, 1);
    WriteString(key);
    protocol_.writeFieldEnd();
    protocol_.writeFieldBegin("vType", T_I32, 2);
    protocol_.writeI32(type);
    protocol_.writeFieldEnd();
  }
  void WriteTagEnd() {
    protocol_.writeFieldStop();
    protocol_.writeStructEnd();
  }
  void WriteString(std::string_view text) {
    protocol_.writeI32(static_cast<std::int32_t>(text.size()));
    buffer_->write(reinterpret_cast<const std::uint8_t*>(text.data()),
                   static_cast<std::uint32_t>(text.size()));
  }
  void StringTag(std::string_view key, std::string_view value) {
    WriteTagHead(key, kString);
    protocol_.writeFieldBegin("vStr", T_STRING, 3);
    WriteString(value);
    protocol_.writeFieldEnd();
    WriteTagEnd();
  }
  void LongTag(std::string_view key, std::int64_t value) {
    WriteTagHead(key, kLong);
    protocol_.writeFieldBegin("vLong", T_I64, 6);
    protocol_.writeI64(value);
    protocol_.writeFieldEnd();
    WriteTagEnd();
  }
  void BoolTag(std::string_view key, bool value) {
    WriteTagHead(key, kBool);
    protocol_.writeFieldBegin("vBool", T_BOOL, 5);
    protocol_.writeBool(value);
    protocol_.writeFieldEnd();
    WriteTagEnd();
  }
  void AttributeTag(const SpanRecord& record, const Attribute& attribute) {
    if (attribute.type == Attribute::Type::kInt) {
      LongTag(attribute.key, attribute.int_value);
    } else {
      StringTag(attribute.key, record.TextOf(attribute));
    }
  }

  void WriteProcess(const Resource& resource) {
    auto& p = protocol_;
    p.writeStructBegin("Process");
    p.writeFieldBegin("serviceName", T_STRING, 1);
    WriteString(resource.ServiceName());
    p.writeFieldEnd();
    const auto others = static_cast<std::uint32_t>(
        std::count_if(resource.attributes.begin(), resource.attributes.end(),
                      [](const auto& attribute) { return attribute.first != "service.name"; }));
    if (others > 0) {
      p.writeFieldBegin("tags", T_LIST, 2);
      p.writeListBegin(T_STRUCT, others);
      for (const auto& [key, value] : resource.attributes) {
        if (key != "service.name") StringTag(key, value);
      }
      p.writeListEnd();
      p.writeFieldEnd();
    }
    p.writeFieldStop();
    p.writeStructEnd();
  }

  void WriteSpan(const SpanRecord& record) {
    auto& p = protocol_;
    p.writeStructBegin("Span");
    p.writeFieldBegin("traceIdLow", T_I64, 1);
    p.writeI64(BigEndian64(record.trace_id.data() + 8));
    p.writeFieldEnd();
    p.writeFieldBegin("traceIdHigh", T_I64, 2);
    p.writeI64(BigEndian64(record.trace_id.data()));
    p.writeFieldEnd();
    p.writeFieldBegin("spanId", T_I64, 3);
    p.writeI64(BigEndian64(record.span_id.data()));
    p.writeFieldEnd();
    p.writeFieldBegin("parentSpanId", T_I64, 4);
    p.writeI64(BigEndian64(record.parent_span_id.data()));
    p.writeFieldEnd();
    p.writeFieldBegin("operationName", T_STRING, 5);
    WriteString(record.name);
    p.writeFieldEnd();
    p.writeFieldBegin("flags", T_I32, 7);
    p.writeI32(record.trace_flags);
    p.writeFieldEnd();
    p.writeFieldBegin("startTime", T_I64, 8);
    p.writeI64(record.start_ns / 1000);
    p.writeFieldEnd();
    p.writeFieldBegin("duration", T_I64, 9);
    p.writeI64((record.end_ns - record.start_ns) / 1000);
    p.writeFieldEnd();

    // Tags: the attributes, the library, the kind, the status.
    const bool has_kind = record.kind != SpanKind::kInternal;
    const bool has_status = record.status != StatusCode::kUnset;
    const bool has_description = has_status && !record.status_message.empty();
    const bool is_error = record.status == StatusCode::kError;
    const auto tag_count =
        static_cast<std::uint32_t>(record.attributes.size() + 1 + (has_kind ? 1 : 0) + (has_status ? 1 : 0) +
                                   (has_description ? 1 : 0) + (is_error ? 1 : 0));
    p.writeFieldBegin("tags", T_LIST, 10);
    p.writeListBegin(T_STRUCT, tag_count);
    for (const Attribute& attribute : record.attributes) AttributeTag(record, attribute);
    StringTag("otel.library.name", kInstrumentationName);
    if (has_kind) StringTag("span.kind", SpanKindName(record.kind));
    if (has_status) StringTag("otel.status_code", is_error ? "ERROR" : "OK");
    if (has_description) StringTag("otel.status_description", record.status_message);
    if (is_error) BoolTag("error", true);
    p.writeListEnd();
    p.writeFieldEnd();

    if (!record.events.empty()) {
      p.writeFieldBegin("logs", T_LIST, 11);
      p.writeListBegin(T_STRUCT, static_cast<std::uint32_t>(record.events.size()));
      for (const SpanEvent& event : record.events) {
        p.writeStructBegin("Log");
        p.writeFieldBegin("timestamp", T_I64, 1);
        p.writeI64(event.time_ns / 1000);
        p.writeFieldEnd();
        p.writeFieldBegin("fields", T_LIST, 2);
        p.writeListBegin(T_STRUCT, event.attribute_count + 1);
        StringTag("event", event.name);
        for (auto a = record.EventAttributesBegin(event); a != record.EventAttributesEnd(event); ++a) {
          AttributeTag(record, *a);
        }
        p.writeListEnd();
        p.writeFieldEnd();
        p.writeFieldStop();
        p.writeStructEnd();
      }
      p.writeListEnd();
      p.writeFieldEnd();
    }
    p.writeFieldStop();
    p.writeStructEnd();
  }

  std::shared_ptr<TMemoryBuffer> buffer_;
  TBinaryProtocolT<TMemoryBuffer> protocol_;
};

JaegerExporter::JaegerExporter(std::string endpoint, std::string user, std::string password)
    : endpoint_(std::move(endpoint)),
      user_(std::move(user)),
      password_(std::move(password)),
      encoder_(std::make_unique<JaegerBatchEncoder>()) {
  telemetry::LoadHttpClient();
}

JaegerExporter::~JaegerExporter() = default;

std::string EncodeJaegerBatch(SpanBatch spans, const Resource& resource) {
  return std::string(JaegerBatchEncoder().Encode(spans, resource));
}

Error JaegerExporter::Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) {
  telemetry::HttpPostRequest request;
  request.url = endpoint_;
  request.content_type = "application/x-thrift";
  request.body = encoder_->Encode(spans, resource);
  request.user = user_;
  request.password = password_;
  request.timeout = std::max(std::chrono::milliseconds(1), timeout);
  auto reply = client_.Post(request);
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 200 || reply.value().status >= 300) {
    return Error(Sprintf("failed to upload traces; HTTP status code: %d", reply.value().status));
  }
  return Error();
}

}  // namespace vantor::tracing
