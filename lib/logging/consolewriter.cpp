/*
 * Ends each entry with a line feed and writes it to the descriptor under a lock.
 */
#include "lib/logging/consolewriter.h"

#include <cerrno>
#include <cstring>

#include "lib/base/diagline.h"

namespace vantor::logging {

vantor::Error ConsoleWriter::Write(std::string& entry) {
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  bool written;
  int error_number = 0;
  {
    std::lock_guard lock(mutex_);
    written = WriteAll(fd_, entry);
    // Saved before the unlock and the string building, which may change errno.
    if (!written) error_number = errno;
  }
  if (written) return {};
  return vantor::Error(std::string("write console: ") + std::strerror(error_number));
}

}  // namespace vantor::logging
