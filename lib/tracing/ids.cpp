/*
 * Fills trace and span identifiers with raw 64-bit outputs of a thread-local generator, two for a
 * trace and one for a span, drawing again while the result is all zeros.
 */
#include "lib/tracing/ids.h"

#include <cstring>

#include "lib/base/platform.h"

namespace vantor::tracing {
namespace {

class Xoshiro256 final {
 public:
  Xoshiro256() noexcept {
    // From an all-zero state every step yields zero again, so the loops in NewTraceId and
    // NewSpanId would never end.
    do {
      platform::SystemRandom(state_, sizeof state_);
    } while ((state_[0] | state_[1] | state_[2] | state_[3]) == 0);
  }

  std::uint64_t Next() noexcept {
    const std::uint64_t result = Rotl(state_[0] + state_[3], 23) + state_[0];
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotl(state_[3], 45);
    return result;
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  std::uint64_t state_[4];
};

Xoshiro256& ThreadGenerator() noexcept {
  thread_local Xoshiro256 generator;
  return generator;
}

}  // namespace

TraceId NewTraceId() noexcept {
  TraceId id;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  // Only both halves being zero is refused; one zero half still makes a valid identifier.
  while ((high | low) == 0) {
    high = ThreadGenerator().Next();
    low = ThreadGenerator().Next();
  }
  // Bytes go in host order, which is fine for random bits.
  std::memcpy(id.data(), &high, 8);
  std::memcpy(id.data() + 8, &low, 8);
  return id;
}

SpanId NewSpanId() noexcept {
  SpanId id;
  std::uint64_t bits = 0;
  while (bits == 0) bits = ThreadGenerator().Next();
  std::memcpy(id.data(), &bits, 8);
  return id;
}

}  // namespace vantor::tracing
