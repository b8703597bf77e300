// The small operating-system layer: facts about the machine and the process that
// other modules read without knowing the platform.
#pragma once

#include <string>

namespace vantor::platform {

// The machine's host name, determined once on the first call (call it at process
// start). When the name cannot be determined, a random identifier of 16 lower-case
// hexadecimal digits, drawn on that first call, stands in for it. Thread-safe.
const std::string& HostName();

// The id of this process.
int ProcessId() noexcept;

}  // namespace vantor::platform
