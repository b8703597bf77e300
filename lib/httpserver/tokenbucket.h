// A token bucket: the budget of a peer for something that costs us and gives nothing
// back, such as frames that carry no request.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/base/context.h"

namespace vantor::httpserver {

class TokenBucket final {
 public:
  // `burst` tokens at first and at most; `per_second` more each second.
  TokenBucket(std::uint32_t burst, std::uint32_t per_second) noexcept
      : burst_(burst), per_second_(per_second), tokens_(burst) {}

  // Takes one token at `now`; false when none is left. Time that goes backwards adds
  // nothing.
  bool Take(SteadyClock::time_point now) noexcept;

 private:
  std::uint32_t burst_;
  std::uint32_t per_second_;
  double tokens_;
  SteadyClock::time_point last_{};
  bool started_ = false;
};

}  // namespace vantor::httpserver
