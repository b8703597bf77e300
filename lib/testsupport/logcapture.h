// Capture of the process's log output for tests: the process facility is set up for the
// console in plain text, and standard output and error are sent to a file while the code
// under test runs. Header-only; the test target links the log facility.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logging/logging.h"

namespace vantor::testsupport {

// Sets the process's log facility up for the console in plain text, once per process.
// Entries are then "time\tlevel\tduration\ttrace\tspan\tcontent".
inline void UsePlainConsoleLog() {
  static const bool done = [] {
    logging::LogSettings settings;
    settings.Mode = "console";
    settings.Encoding = "plain";
    settings.Level = "info";
    (void)logging::SetUp(settings);
    return true;
  }();
  (void)done;
}

// Runs `work` with standard output and standard error sent to a file and returns what was
// written there. Put test assertions after the call: their messages would be captured too.
inline std::string CaptureLogs(const std::function<void()>& work) {
  UsePlainConsoleLog();
  std::fflush(stdout);
  std::fflush(stderr);
  char path[] = "/tmp/vantor-logcapture-XXXXXX";
  int file = ::mkstemp(path);
  ::unlink(path);
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  ::dup2(file, 1);
  ::dup2(file, 2);
  work();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(file, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(file);
  return text;
}

// The lines of `text` that contain `needle`.
inline std::vector<std::string> LinesWith(std::string_view text, std::string_view needle) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find(needle) != std::string_view::npos) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace vantor::testsupport
