// Process-wide settings of the libraries under the gRPC client.
#pragma once

namespace vantor::rpcclient {

// Turns off the lock-order graph that the gRPC library's mutexes keep on every lock and
// unlock (a debugging aid that is on in the system's build of the library and costs a
// few per cent of a busy gateway's CPU). Call once at process start, before any thread
// of the library runs.
void DisableLockOrderTracking() noexcept;

}  // namespace vantor::rpcclient
