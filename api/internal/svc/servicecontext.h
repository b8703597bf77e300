// The ServiceContext: what every request of the gateway's endpoint may read.
#pragma once

#include "api/internal/config/config.h"

namespace vantor::svc {

// One per process, made at start-up from a copy of the whole configuration; read-only
// afterwards.
struct ServiceContext {
  config::Config Config;
};

ServiceContext NewServiceContext(const config::Config& c);

}  // namespace vantor::svc
