// A writer on a console stream (standard output or standard error).
#pragma once

#include <mutex>

#include "lib/logging/writer.h"

namespace vantor::logging {

// Writes each entry in one piece under its own lock, so entries never interleave within
// the stream; adds a line feed only when the entry lacks one. Close does nothing.
class ConsoleWriter final : public Writer {
 public:
  explicit ConsoleWriter(int fd) noexcept : fd_(fd) {}

  vantor::Error Write(std::string& entry) override;
  vantor::Error Close() override { return {}; }

 private:
  const int fd_;
  std::mutex mutex_;
};

}  // namespace vantor::logging
