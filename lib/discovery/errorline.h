// The error lines that discovery writes: the caller's position, then the text.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "lib/logging/facility.h"

namespace vantor::discovery {

// Writes `text` as an error entry of `log`, behind the position of the caller.
inline void LogError(logging::LogFacility& log, std::string_view text,
                     std::source_location where = std::source_location::current()) {
  if (!log.Enabled(logging::Category::kError)) return;
  std::string message;
  logging::AppendCallerPosition(message, where);
  message.append(text);
  log.WriteMessage(logging::Category::kError, message);
}

}  // namespace vantor::discovery
