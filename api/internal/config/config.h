// The gateway's whole configuration.
#pragma once

#include "lib/httpserver/settings.h"
#include "lib/logging/settings.h"
#include "lib/rpcclient/settings.h"

namespace vantor::config {

struct Config : httpserver::ServerSettings {
  rpcclient::RpcClientSettings VantorRpcConf;
  logging::LogSettings Logx;
};

}  // namespace vantor::config
