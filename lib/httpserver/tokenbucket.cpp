/*
 * Refills lazily inside Take from the time elapsed, so no timer is needed.
 */
#include "lib/httpserver/tokenbucket.h"

#include <algorithm>

namespace vantor::httpserver {

bool TokenBucket::Take(SteadyClock::time_point now) noexcept {
  if (!started_) {
    started_ = true;
    last_ = now;
  } else if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    // With burst 10 and 5 per second, 9 tokens become 10 after 0.4 s.
    tokens_ = std::min<double>(burst_, tokens_ + seconds * per_second_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace vantor::httpserver
