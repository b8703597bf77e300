// The ServiceContext: what every request of the gateway's endpoint may read.
#pragma once

#include "api/internal/config/config.h"
#include "rpc/vantor/vantor.h"

namespace vantor::svc {

// One per process, made at start-up from a copy of the whole configuration; read-only
// once the server serves.
struct ServiceContext {
  config::Config Config;
  // The handle of the Vantor service the endpoint calls: set once at start-up, before the
  // route is registered and the server listens, to the process's client (a test sets its
  // own). It outlives the server.
  rpc::Vantor* VantorRpc = nullptr;
};

ServiceContext NewServiceContext(const config::Config& c);

}  // namespace vantor::svc
