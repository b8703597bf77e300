// Routes the own diagnostic messages of the gRPC and protocol buffer libraries into the
// log facility.
#pragma once

namespace vantor::rpcclient {

// From now on the libraries' error (and fatal) messages become error entries with the
// library's file base name and line as caller position; their debug, info and warning
// messages are dropped. A library still ends the process after a fatal fault of its own.
// Call once at process start, before anything else touches gRPC.
void InstallGrpcLogBridge() noexcept;

}  // namespace vantor::rpcclient
