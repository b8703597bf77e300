// The process-wide switch of overload shedding, set once by the service set-up from
// `Mode` before any server is built: off for "dev", "test", "rt" and "pre", on for "pro".
// Shedders read it on every decision; when it is off they never drop a request.
#pragma once

namespace vantor::httpserver {

// True unless the service set-up switched shedding off. Thread-safe.
bool SheddingEnabled() noexcept;
// Sets the switch. Thread-safe.
void SetSheddingEnabled(bool enabled) noexcept;

}  // namespace vantor::httpserver
