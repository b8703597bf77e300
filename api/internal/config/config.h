// The gateway's whole configuration.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/config/schema.h"
#include "lib/httpserver/settings.h"
#include "lib/logging/settings.h"
#include "lib/rpcclient/settings.h"

namespace vantor::config {

struct Config : httpserver::ServerSettings {
  rpcclient::RpcClientSettings VantorRpcConf;
  logging::LogSettings Logx;
};

// The field table of Config: the server settings (with the service settings) at the top
// level, then the sections VantorRpcConf and Logx.
const Schema& ConfigSchema();

// Loads the YAML (".yaml", ".yml") or JSON (".json") file at `path` into `out`. On
// error `out` is left unchanged and the error's text is the whole message to report.
Error LoadConfig(const std::string& path, Config& out);

}  // namespace vantor::config
