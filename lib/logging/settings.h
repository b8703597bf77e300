// Settings of the log facility, as read from a `Log` or `Logx` configuration section.
#pragma once

#include <cstdint>
#include <string>

namespace vantor::logging {

struct LogSettings {
  std::string ServiceName;               // volume mode: directory level below Path
  std::string Mode;                      // "console", "file" or "volume"
  std::string Encoding;                  // "json" or "plain"
  std::string TimeFormat;                // layout in reference-time notation; empty keeps the current one
  std::string Path;                      // directory of the log files
  std::string Level;                     // "info", "error" or "severe"
  bool Compress = false;                 // gzip rotated files
  std::int64_t KeepDays = 0;             // days to keep rotated files; 0 keeps them
  std::int64_t StackCooldownMillis = 0;  // least gap between two stack entries
};

}  // namespace vantor::logging
