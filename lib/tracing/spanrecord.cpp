/*
 * Empties a record for its next span and appends events to it; the attributes of all events share
 * one list, in which each event marks its own stretch by a start index and a count.
 */
#include "lib/tracing/spanrecord.h"

namespace vantor::tracing {

void SpanRecord::Clear() noexcept {
  trace_id = {};
  span_id = {};
  parent_span_id = {};
  trace_flags = 0;
  kind = SpanKind::kInternal;
  start_ns = 0;
  end_ns = 0;
  status = StatusCode::kUnset;
  attributes.clear();
  events.clear();
  event_attributes.clear();
  for (std::string* s : {&name, &status_message, &text}) {
    if (s->capacity() > kKeptTextBytes) {
      // Swapping with a temporary gives the large buffer up; clear() would keep its capacity.
      std::string().swap(*s);
    } else {
      s->clear();
    }
  }
}

void SpanRecord::AddEvent(std::string_view event_name, std::int64_t time_ns) {
  SpanEvent event;
  event.name = event_name;
  event.time_ns = time_ns;
  // The stretch starts at the list's present end, so an event's attributes must be added before
  // the next event starts.
  event.first_attribute = static_cast<std::uint32_t>(event_attributes.size());
  events.push_back(event);
}

void SpanRecord::AddEventString(std::string_view key, std::string_view value) {
  event_attributes.push_back(StringAttribute(key, value));
  // back() needs an event: calling this before AddEvent is undefined.
  ++events.back().attribute_count;
}

void SpanRecord::AddEventInt(std::string_view key, std::int64_t value) {
  event_attributes.push_back(IntAttribute(key, value));
  ++events.back().attribute_count;
}

std::string_view SpanKindName(SpanKind kind) noexcept {
  switch (kind) {
    case SpanKind::kServer:
      return "server";
    case SpanKind::kClient:
      return "client";
    case SpanKind::kInternal:
      break;
  }
  return "internal";
}

}  // namespace vantor::tracing
