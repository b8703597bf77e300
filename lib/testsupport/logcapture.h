// Capture of the process's log output for tests: the process facility is set up for the
// console in plain text, and standard output and error are sent to a file while the code
// under test runs. Header-only; the test target links the log facility.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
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

// Standard output and standard error sent to one file from construction until Finish
// (or destruction). Test assertions belong after Finish: their messages would be
// captured too.
class CapturedOutput final {
 public:
  CapturedOutput() {
    UsePlainConsoleLog();
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/vantor-logcapture-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(file_, 1);
    ::dup2(file_, 2);
  }
  ~CapturedOutput() { (void)Finish(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // What was written so far.
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  // Waits until what was written holds `needle`, for at most `limit` of real time (a
  // bound for a broken program, not a timing the test relies on); true when it does.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Ends the capture and returns everything written; later calls return what the first
  // one did.
  std::string Finish() {
    if (file_ < 0) return finished_;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    finished_ = Text();
    ::close(file_);
    file_ = -1;
    return finished_;
  }

 private:
  int file_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string finished_;
};

// Runs `work` with standard output and standard error sent to a file and returns what was
// written there. Put test assertions after the call: their messages would be captured too.
inline std::string CaptureLogs(const std::function<void()>& work) {
  CapturedOutput output;
  work();
  return output.Finish();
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
