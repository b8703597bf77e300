#include "lib/tracing/propagator.h"

namespace vantor::tracing {
namespace {

// True when `name` is `lower` in any case (ASCII only, as header names are; not through
// the C library's locale-aware conversion, which costs a call per byte).
bool NameIs(std::string_view name, std::string_view lower) noexcept {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != lower[i]) return false;
  }
  return true;
}

}  // namespace

void TraceHeaderReader::Offer(std::string_view name, std::string_view value) {
  switch (name.size()) {
    case 11:
      if (NameIs(name, "traceparent")) {
        if (traceparent_count_++ == 0) traceparent_ = value;
      }
      return;
    case 10:
      if (NameIs(name, "tracestate") && tracestate_count_ < kMaxTracestateLines) {
        tracestate_[tracestate_count_++] = value;
      }
      return;
    case 7:
      if (NameIs(name, "baggage")) baggage_.Add(value);
      return;
    default:
      return;
  }
}

ExtractedContext TraceHeaderReader::Finish() {
  ExtractedContext out;
  if (traceparent_count_ == 1 && ParseTraceparent(traceparent_, out.parent) && tracestate_count_ > 0) {
    TracestateParser tracestate;
    for (std::size_t i = 0; i < tracestate_count_; ++i) tracestate.Add(tracestate_[i]);
    out.parent.trace_state = tracestate.Finish();
  }
  out.baggage = baggage_.Finish();
  return out;
}

}  // namespace vantor::tracing
