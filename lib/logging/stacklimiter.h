// The cool-down in front of the error writer that thins out stack entries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/base/clock.h"
#include "lib/logging/writer.h"

namespace vantor::logging {

// Lets one stack entry through per cool-down and counts the rest. After a pause longer
// than the cool-down, the next entry passes; when entries were dropped before it, the
// `discarded` callback runs first with their count (it writes "Discarded %d error
// messages"). A threshold of 0 or less lets everything through. Lock-free: two entries
// racing at the end of a cool-down may both pass. Write always reports success.
class StackLimiter final : public Writer {
 public:
  // `clock` (its steady time) must outlive the limiter.
  StackLimiter(Writer& error_writer, std::chrono::nanoseconds threshold, const Clock& clock,
               std::function<void(std::uint32_t)> discarded);

  vantor::Error Write(std::string& entry) override;
  // The limiter owns nothing to close; the error writer is closed on its own.
  vantor::Error Close() override { return {}; }

 private:
  Writer& error_writer_;
  const std::int64_t threshold_ns_;
  const Clock& clock_;
  std::function<void(std::uint32_t)> discarded_;
  std::atomic<bool> passed_once_{false};
  std::atomic<std::int64_t> last_pass_ns_{0};
  std::atomic<std::uint32_t> discarded_count_{0};
};

}  // namespace vantor::logging
