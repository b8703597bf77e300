// Trace and span identifiers.
//
// Each thread draws identifiers from a fast generator of its own (xoshiro256++), seeded
// once from the operating system's random source, so making an identifier takes no lock
// and no system call. An identifier is never all zeros: W3C trace context reserves that
// value for "no identifier".
#pragma once

#include <array>
#include <cstdint>

namespace vantor::tracing {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

TraceId NewTraceId() noexcept;
SpanId NewSpanId() noexcept;

}  // namespace vantor::tracing
