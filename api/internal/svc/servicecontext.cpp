/*
 * Copies the configuration into the context and leaves VantorRpc null for start-up to fill.
 */
#include "api/internal/svc/servicecontext.h"

namespace vantor::svc {

ServiceContext NewServiceContext(const config::Config& c, httpserver::TempFiles& upload_files) {
  return ServiceContext{.Config = c, .UploadFiles = &upload_files};
}

}  // namespace vantor::svc
