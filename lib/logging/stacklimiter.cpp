/*
 * With a positive threshold, passes an entry to the error writer only after the cool-down has run
 * out, and keeps the time of the last pass and the number dropped since in atomics.
 */
#include "lib/logging/stacklimiter.h"

#include <utility>

namespace vantor::logging {

StackLimiter::StackLimiter(Writer& error_writer, std::chrono::nanoseconds threshold, const Clock& clock,
                           std::function<void(std::uint32_t)> discarded)
    : error_writer_(error_writer),
      threshold_ns_(threshold.count()),
      clock_(clock),
      discarded_(std::move(discarded)) {}

vantor::Error StackLimiter::Write(std::string& entry) {
  if (threshold_ns_ <= 0) {
    (void)error_writer_.Write(entry);
    return {};
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  // The first entry always passes, whatever the clock's origin.
  if (passed_once_.load(std::memory_order_acquire) &&
      now - last_pass_ns_.load(std::memory_order_acquire) <= threshold_ns_) {
    // With a threshold of 100 ns and a pass at 1000, an entry at 1100 is still dropped and one at
    // 1101 passes.
    discarded_count_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Stored before passed_once_, so a thread that sees the flag set also sees a real pass time.
  last_pass_ns_.store(now, std::memory_order_release);
  passed_once_.store(true, std::memory_order_release);
  std::uint32_t dropped = discarded_count_.exchange(0, std::memory_order_acq_rel);
  if (dropped > 0 && discarded_) discarded_(dropped);
  (void)error_writer_.Write(entry);
  return {};
}

}  // namespace vantor::logging
