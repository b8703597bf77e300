// What a finished span holds for export.
//
// A record is made to be reused: Clear keeps the storage of its strings and lists, so a
// record that is filled, exported and cleared again allocates nothing once it has grown
// to its usual size. Attribute keys and event names are texts with static storage (the
// names of the semantic conventions); string values are kept in the record's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tracing/ids.h"

namespace vantor::tracing {

enum class SpanKind : std::uint8_t { kInternal, kServer, kClient };

// The span's status: unset (the default), error, or ok.
enum class StatusCode : std::uint8_t { kUnset, kError, kOk };

// The attribute keys of the gateway's own spans. An attribute added under one of them
// carries the key's number beside its name, so an exporter can write a key it knows in
// advance (its encoding made once, at compile time) without reading its text.
enum class KnownKey : std::uint8_t {
  kNone,  // any other key: only its name tells
  kHttpMethod,
  kHttpTarget,
  kHttpServerName,
  kHttpRoute,
  kHttpClientIp,
  kHttpUserAgent,
  kHttpRequestContentLength,
  kHttpScheme,
  kHttpHost,
  kHttpFlavor,
  kRpcSystem,
  kRpcService,
  kRpcMethod,
  kNetPeerIp,
  kNetPeerPort,
  kRpcGrpcStatusCode,
  kMessageType,
  kMessageId,
  kMessageUncompressedSize,
};
inline constexpr std::string_view kKnownKeyNames[] = {
    "",
    "http.method",
    "http.target",
    "http.server_name",
    "http.route",
    "http.client_ip",
    "http.user_agent",
    "http.request_content_length",
    "http.scheme",
    "http.host",
    "http.flavor",
    "rpc.system",
    "rpc.service",
    "rpc.method",
    "net.peer.ip",
    "net.peer.port",
    "rpc.grpc.status_code",
    "message.type",
    "message.id",
    "message.uncompressed_size",
};
inline constexpr std::size_t kKnownKeyCount = std::size(kKnownKeyNames);
constexpr std::string_view KnownKeyName(KnownKey key) noexcept {
  return kKnownKeyNames[static_cast<std::size_t>(key)];
}

// An attribute in 24 bytes: a span fills a dozen of them on the event loop and the export
// thread reads them a batch later, by when they have left the cache, so every byte of
// them costs twice.
struct Attribute {
  enum class Type : std::uint8_t { kString, kInt };
  const char* key_data = nullptr;  // the key: static storage
  std::uint32_t key_size = 0;
  Type type = Type::kString;
  KnownKey known = KnownKey::kNone;  // set when the key is one of the known keys
  union Value {
    std::int64_t number;  // kInt
    struct Text {         // kString: the value in SpanRecord::text
      std::uint32_t offset;
      std::uint32_t size;
    } text;
  } value{.number = 0};

  std::string_view Key() const noexcept { return std::string_view(key_data, key_size); }
  // kInt: the value.
  std::int64_t IntValue() const noexcept { return value.number; }
};
static_assert(sizeof(Attribute) == 24);

struct SpanEvent {
  std::string_view name;  // static storage
  std::int64_t time_ns = 0;
  std::uint32_t first_attribute = 0;  // in SpanRecord::event_attributes
  std::uint32_t attribute_count = 0;
};

class SpanRecord final {
 public:
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // all zeros for a root span
  std::uint8_t trace_flags = 0;
  SpanKind kind = SpanKind::kInternal;
  std::int64_t start_ns = 0;  // wall clock, nanoseconds since the Unix epoch
  std::int64_t end_ns = 0;
  StatusCode status = StatusCode::kUnset;
  std::string name;
  std::string status_message;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  std::vector<Attribute> event_attributes;
  std::string text;

  // Empties the record; keeps its storage, unless a span with unusually long texts (a
  // request with huge headers) made it larger than kKeptTextBytes, so that a burst of
  // such requests leaves no lasting growth behind in the reused records.
  void Clear() noexcept;
  static constexpr std::size_t kKeptTextBytes = 16 * 1024;

  void AddString(std::string_view key, std::string_view value) {
    attributes.push_back(StringAttribute(key, value));
  }
  void AddInt(std::string_view key, std::int64_t value) { attributes.push_back(IntAttribute(key, value)); }
  void AddString(KnownKey key, std::string_view value) {
    attributes.push_back(StringAttribute(KnownKeyName(key), value));
    attributes.back().known = key;
  }
  void AddInt(KnownKey key, std::int64_t value) {
    attributes.push_back(IntAttribute(KnownKeyName(key), value));
    attributes.back().known = key;
  }

  // Starts an event; the attributes added next belong to it.
  void AddEvent(std::string_view name, std::int64_t time_ns);
  void AddEventString(std::string_view key, std::string_view value);
  void AddEventInt(std::string_view key, std::int64_t value);
  void AddEventString(KnownKey key, std::string_view value) {
    event_attributes.push_back(StringAttribute(KnownKeyName(key), value));
    event_attributes.back().known = key;
    ++events.back().attribute_count;
  }
  void AddEventInt(KnownKey key, std::int64_t value) {
    event_attributes.push_back(IntAttribute(KnownKeyName(key), value));
    event_attributes.back().known = key;
    ++events.back().attribute_count;
  }

  // The string value of an attribute of this record.
  std::string_view TextOf(const Attribute& attribute) const noexcept {
    return std::string_view(text).substr(attribute.value.text.offset, attribute.value.text.size);
  }
  // The attributes of one event.
  const Attribute* EventAttributesBegin(const SpanEvent& event) const noexcept {
    return event_attributes.data() + event.first_attribute;
  }
  const Attribute* EventAttributesEnd(const SpanEvent& event) const noexcept {
    return event_attributes.data() + event.first_attribute + event.attribute_count;
  }

 private:
  Attribute StringAttribute(std::string_view key, std::string_view value) {
    Attribute attribute;
    SetKey(attribute, key);
    attribute.type = Attribute::Type::kString;
    attribute.value.text = {static_cast<std::uint32_t>(text.size()),
                            static_cast<std::uint32_t>(value.size())};
    text.append(value);
    return attribute;
  }
  static Attribute IntAttribute(std::string_view key, std::int64_t value) noexcept {
    Attribute attribute;
    SetKey(attribute, key);
    attribute.type = Attribute::Type::kInt;
    attribute.value.number = value;
    return attribute;
  }
  static void SetKey(Attribute& attribute, std::string_view key) noexcept {
    attribute.key_data = key.data();
    attribute.key_size = static_cast<std::uint32_t>(key.size());
  }
};

// The name of a kind as the exporters write it in lower case ("server", "client",
// "internal").
std::string_view SpanKindName(SpanKind kind) noexcept;

}  // namespace vantor::tracing
