// Routes the gRPC library's own diagnostic messages into the log facility.
#pragma once

namespace vantor::rpcclient {

// From now on the library's error messages become error entries with the library's
// file base name and line as caller position; its debug and info messages are dropped.
// The library still ends the process after a failed assertion of its own. Call once at
// process start, before anything else touches gRPC.
void InstallGrpcLogBridge() noexcept;

}  // namespace vantor::rpcclient
