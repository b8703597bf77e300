/*
 * Encodes finished spans as Zipkin JSON and posts them to the collector. Add appends one span to
 * the open list in body_, and Send closes the list, posts it and empties the buffer for the next
 * batch; Export does both for a whole batch. AppendZipkinSpan is the one span encoder behind both
 * this path and the free functions that encode a list into a string. body_ and added_ must change
 * together and have no lock, so calls on one exporter must not overlap.
 */
#include "lib/tracing/zipkinexporter.h"

#include <algorithm>
#include <cctype>

#include "lib/base/hexdigit.h"
#include "lib/base/jsonwriter.h"
#include "lib/base/print.h"
#include "lib/telemetry/httppost.h"
#include "lib/tracing/tracer.h"

namespace vantor::tracing {
namespace {

// Each byte becomes two digits, so an id of 8 bytes gives 16 characters. The buffer has no
// terminating zero, hence the explicit length.
template <std::size_t N>
void WriteHexId(JsonWriter& json, const std::array<std::uint8_t, N>& id) {
  char text[2 * N];
  WriteLowerHex(id.data(), N, text);
  json.String(std::string_view(text, sizeof text));
}

// An internal span yields empty text, which makes the caller leave "kind" out.
std::string_view ZipkinKind(SpanKind kind) noexcept {
  switch (kind) {
    case SpanKind::kServer:
      return "SERVER";
    case SpanKind::kClient:
      return "CLIENT";
    case SpanKind::kInternal:
      break;
  }
  return {};
}

std::string AttributeText(const SpanRecord& record, const Attribute& attribute) {
  if (attribute.type == Attribute::Type::kInt) return std::to_string(attribute.IntValue());
  return std::string(record.TextOf(attribute));
}

// Returns the first match when a key occurs twice. The pointer is into record.attributes and holds
// only while that list is unchanged.
const Attribute* FindAttribute(const SpanRecord& record, std::string_view key) {
  for (const Attribute& attribute : record.attributes)
    if (attribute.Key() == key) return &attribute;
  return nullptr;
}

void WriteRemoteEndpoint(JsonWriter& json, const SpanRecord& record) {
  if (record.kind != SpanKind::kClient) return;
  const Attribute* ip = FindAttribute(record, "net.peer.ip");
  if (ip == nullptr) return;
  const Attribute* port = FindAttribute(record, "net.peer.port");
  json.Key("remoteEndpoint");
  json.BeginObject();
  const std::string_view address = record.TextOf(*ip);
  json.Key(address.find(':') != std::string_view::npos ? "ipv6" : "ipv4");
  json.String(address);
  if (port != nullptr) {
    const std::string text = AttributeText(record, *port);
    // std::stoi throws on empty text, which all_of alone would accept, and the limit of five
    // characters keeps the number within int. A port that fails the test is left out while the
    // address stays.
    if (!text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit)) {
      json.Key("port");
      json.Int(std::stoi(text));
    }
  }
  json.EndObject();
}

void WriteAnnotations(JsonWriter& json, const SpanRecord& record) {
  if (record.events.empty()) return;
  json.Key("annotations");
  json.BeginArray();
  for (const SpanEvent& event : record.events) {
    json.BeginObject();
    json.Key("timestamp");
    json.Int(event.time_ns / 1000);
    json.Key("value");
    thread_local std::string value;
    // The string is reused by later events on this thread, so assign must replace the previous
    // text before anything is appended.
    value.assign(event.name);
    if (event.attribute_count > 0) {
      value.append(": ");
      JsonWriter attributes(value);
      attributes.BeginObject();
      for (auto a = record.EventAttributesBegin(event); a != record.EventAttributesEnd(event); ++a) {
        attributes.Key(a->Key());
        if (a->type == Attribute::Type::kInt) {
          attributes.Int(a->IntValue());
        } else {
          attributes.String(record.TextOf(*a));
        }
      }
      attributes.EndObject();
    }
    // The attributes' JSON is embedded as text, so its quotes are escaped here. An event "retry"
    // with attempt 2 has the value retry: {"attempt":2} before escaping.
    json.String(value);
    json.EndObject();
  }
  json.EndArray();
}

void WriteTags(JsonWriter& json, const SpanRecord& record) {
  json.Key("tags");
  json.BeginObject();
  for (const Attribute& attribute : record.attributes) {
    json.Key(attribute.Key());
    json.String(AttributeText(record, attribute));
  }
  json.Key("otel.library.name");
  json.String(kInstrumentationName);
  if (record.status != StatusCode::kUnset) {
    json.Key("otel.status_code");
    json.String(record.status == StatusCode::kError ? "ERROR" : "OK");
    // The "error" key is written even when the message is empty, as Zipkin marks a span as failed
    // by the presence of that tag.
    if (record.status == StatusCode::kError) {
      json.Key("error");
      json.String(record.status_message);
    }
  }
  json.EndObject();
}

}  // namespace

// An empty Error means the URL passed. The scheme must be a letter followed by letters, digits,
// "+", "-" or ".".
Error CheckAbsoluteUrl(std::string_view url) {
  const std::size_t colon = url.find("://");
  bool valid =
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  for (std::size_t i = 1; valid && i < colon; ++i) {
    const char c = url[i];
    valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (valid) {
    std::string_view authority = url.substr(colon + 3);
    // The path is cut off before the search for "@", so one in the path is not taken for the end
    // of the user part. "user@collector:9411/x" shrinks to "user@collector:9411", then to
    // "collector:9411"; a bare ":9411" has no host and fails.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    valid = !authority.empty() && authority[0] != ':';
  }
  if (valid) return Error();
  return Error(Sprintf("invalid collector URL %q: no scheme or host", telemetry::RedactedUrl(url)));
}

Result<std::unique_ptr<ZipkinExporter>> ZipkinExporter::Make(std::string endpoint) {
  if (Error e = CheckAbsoluteUrl(endpoint)) return e;
  // The constructor is private, which std::make_unique cannot reach, so callers have to pass the
  // URL check above.
  return std::unique_ptr<ZipkinExporter>(new ZipkinExporter(std::move(endpoint)));
}

ZipkinExporter::ZipkinExporter(std::string endpoint) : endpoint_(std::move(endpoint)) {
  telemetry::LoadHttpClient();
}

std::string EncodeZipkinSpans(SpanBatch spans, const Resource& resource) {
  std::string out;
  AppendZipkinSpans(out, spans, resource);
  return out;
}

void AppendZipkinSpans(std::string& out, SpanBatch spans, const Resource& resource) {
  out.push_back('[');
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendZipkinSpan(out, *spans[i], resource);
  }
  out.push_back(']');
}

void AppendZipkinSpan(std::string& out, const SpanRecord& record, const Resource& resource) {
  JsonWriter json(out);
  json.BeginObject();
  json.Key("traceId");
  WriteHexId(json, record.trace_id);
  // An all-zero parent id marks a root span, which gets no "parentId".
  if (std::any_of(record.parent_span_id.begin(), record.parent_span_id.end(),
                  [](std::uint8_t b) { return b != 0; })) {
    json.Key("parentId");
    WriteHexId(json, record.parent_span_id);
  }
  json.Key("id");
  WriteHexId(json, record.span_id);
  if (const std::string_view kind = ZipkinKind(record.kind); !kind.empty()) {
    json.Key("kind");
    json.String(kind);
  }
  json.Key("name");
  json.String(record.name);
  json.Key("timestamp");
  json.Int(record.start_ns / 1000);
  json.Key("duration");
  // Whole microseconds, at least 1: 700 ns would round down to 0, and a wall clock set back during
  // the span would give a negative duration.
  json.Int(std::max<std::int64_t>((record.end_ns - record.start_ns) / 1000, 1));
  json.Key("localEndpoint");
  json.BeginObject();
  json.Key("serviceName");
  json.String(resource.ServiceName());
  json.EndObject();
  WriteRemoteEndpoint(json, record);
  WriteAnnotations(json, record);
  WriteTags(json, record);
  json.EndObject();
}

void ZipkinExporter::Add(const SpanRecord& span, const Resource& resource) {
  const std::size_t before = body_.size();
  try {
    body_.push_back(added_ == 0 ? '[' : ',');
    AppendZipkinSpan(body_, span, resource);
  } catch (...) {
    // Drops the separator and the half-written span, so the list stays well formed. If the third
    // span throws, body_ again ends after the second and added_ is still 2.
    body_.resize(before);
    throw;
  }
  ++added_;
}

// The resource is unused because Add has already written the service name into each span. With
// nothing added the body is "[]". The batch is dropped whether or not the post succeeds; nothing
// is retried here.
Error ZipkinExporter::Send(const Resource&, std::chrono::milliseconds timeout) {
  if (added_ == 0) body_.push_back('[');
  body_.push_back(']');
  added_ = 0;
  telemetry::HttpPostRequest request;
  request.url = endpoint_;
  request.content_type = "application/json";
  request.body = body_;
  // A timeout of zero or less is raised to 1 ms.
  request.timeout = std::max(std::chrono::milliseconds(1), timeout);
  auto reply = client_.Post(request);
  body_.clear();
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 200 || reply.value().status >= 300) {
    return Error(Sprintf("failed to send spans to zipkin server with status %d", reply.value().status));
  }
  return Error();
}

Error ZipkinExporter::Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) {
  // Discards spans that were added but not yet sent, so the post holds just this batch.
  body_.clear();
  added_ = 0;
  for (const auto& record : spans) Add(*record, resource);
  return Send(resource, timeout);
}

}  // namespace vantor::tracing
