// What a finished span holds for export.
//
// A record is made to be reused: Clear keeps the storage of its strings and lists, so a
// record that is filled, exported and cleared again allocates nothing once it has grown
// to its usual size. Attribute keys and event names are texts with static storage (the
// names of the semantic conventions); string values are kept in the record's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tracing/ids.h"

namespace vantor::tracing {

enum class SpanKind : std::uint8_t { kInternal, kServer, kClient };

// The span's status: unset (the default), error, or ok.
enum class StatusCode : std::uint8_t { kUnset, kError, kOk };

struct Attribute {
  enum class Type : std::uint8_t { kString, kInt };
  std::string_view key;  // static storage
  Type type = Type::kString;
  std::int64_t int_value = 0;
  std::uint32_t text_offset = 0;  // kString: the value in SpanRecord::text
  std::uint32_t text_size = 0;
};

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

  // Starts an event; the attributes added next belong to it.
  void AddEvent(std::string_view name, std::int64_t time_ns);
  void AddEventString(std::string_view key, std::string_view value);
  void AddEventInt(std::string_view key, std::int64_t value);

  // The string value of an attribute of this record.
  std::string_view TextOf(const Attribute& attribute) const noexcept {
    return std::string_view(text).substr(attribute.text_offset, attribute.text_size);
  }
  // The attributes of one event.
  const Attribute* EventAttributesBegin(const SpanEvent& event) const noexcept {
    return event_attributes.data() + event.first_attribute;
  }
  const Attribute* EventAttributesEnd(const SpanEvent& event) const noexcept {
    return event_attributes.data() + event.first_attribute + event.attribute_count;
  }

 private:
  Attribute StringAttribute(std::string_view key, std::string_view value);
  static Attribute IntAttribute(std::string_view key, std::int64_t value) noexcept;
};

// The name of a kind as the exporters write it in lower case ("server", "client",
// "internal").
std::string_view SpanKindName(SpanKind kind) noexcept;

}  // namespace vantor::tracing
