// The ServiceContext: what every request of the gateway's endpoint may read.
#pragma once

#include "api/internal/config/config.h"
#include "lib/httpserver/tempfiles.h"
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
  // Where the file parts of multipart uploads go once the form's memory budget is used
  // up; made by main and living as long as the process.
  httpserver::TempFiles* UploadFiles = nullptr;
};

ServiceContext NewServiceContext(const config::Config& c, httpserver::TempFiles& upload_files);

}  // namespace vantor::svc
