// The process's last-resort console output.
#pragma once

#include <string>
#include <string_view>

namespace vantor {

// "YYYY/MM/DD HH:MM:SS " in local time, for the current moment.
std::string DiagnosticPrefix();

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in one write.
// A trailing line end of `message` is not doubled.
void WriteDiagnosticLine(std::string_view message) noexcept;

// Writes the diagnostic line and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message) noexcept;

// Writes all of `data` to the file descriptor, retrying short writes and EINTR.
// Returns false when the descriptor refuses the data.
bool WriteAll(int fd, std::string_view data) noexcept;

}  // namespace vantor
