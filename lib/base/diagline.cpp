/*
 * Writes time-stamped lines straight to standard error through the file descriptor, bypassing
 * stdio buffers.
 */
#include "lib/base/diagline.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vantor {

std::string DiagnosticPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

bool WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void WriteDiagnosticLine(std::string_view message) noexcept {
  try {
    std::string line = DiagnosticPrefix();
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    line.append(message);
    line.push_back('\n');
    WriteAll(STDERR_FILENO, line);
  } catch (...) {
    // Building the line can throw when memory runs out; the message then goes out without its time
    // stamp, in pieces that need no allocation.
    WriteAll(STDERR_FILENO, message);
    WriteAll(STDERR_FILENO, "\n");
  }
}

void FatalLine(std::string_view message) noexcept {
  WriteDiagnosticLine(message);
  // _Exit skips stdio flushing, so buffered output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace vantor
