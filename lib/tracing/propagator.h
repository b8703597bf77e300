// The propagator: W3C Trace Context followed by W3C Baggage.
//
// Extraction reads "traceparent", "tracestate" and "baggage" (names in any case); a
// traceparent given more than once is invalid, and tracestate is read only beside a
// valid traceparent. Injection writes "traceparent", then "tracestate" when the span
// has a trace state, then "baggage" when there is baggage, under lower-case names.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/tracing/baggage.h"
#include "lib/tracing/tracecontext.h"

namespace vantor::tracing {

// What a carrier's trace headers hold.
struct ExtractedContext {
  SpanContext parent;                      // not valid when there was no usable traceparent
  std::shared_ptr<const Baggage> baggage;  // null when there was none
};

// Collects the trace headers of one carrier, offered one (name, value) at a time. The
// values must stay valid until Finish.
class TraceHeaderReader final {
 public:
  void Offer(std::string_view name, std::string_view value);
  ExtractedContext Finish();

 private:
  static constexpr std::size_t kMaxTracestateLines = 32;  // further lines are ignored
  std::string_view traceparent_;
  std::size_t traceparent_count_ = 0;
  std::array<std::string_view, kMaxTracestateLines> tracestate_;
  std::size_t tracestate_count_ = 0;
  BaggageParser baggage_;
};

// Calls `set(name, value)` for each trace header of `span` and `baggage`. `scratch` holds
// the baggage text while `set` runs.
template <typename Set>
void InjectTraceHeaders(const SpanContext& span, const Baggage& baggage, std::string& scratch, Set&& set) {
  if (span.IsValid()) {
    char traceparent[kTraceparentSize];
    FormatTraceparent(span, traceparent);
    set(std::string_view("traceparent"), std::string_view(traceparent, sizeof traceparent));
    if (!span.trace_state.empty()) set(std::string_view("tracestate"), std::string_view(span.trace_state));
  }
  if (!baggage.empty()) {
    scratch.clear();
    AppendBaggage(scratch, baggage);
    set(std::string_view("baggage"), std::string_view(scratch));
  }
}

}  // namespace vantor::tracing
