#include "lib/rpcclient/grpclogbridge.h"

#include <grpc/support/log.h>

#include "lib/logging/logging.h"
#include "lib/rpcclient/protobuflog.h"

namespace vantor::rpcclient {
namespace {

void Bridge(gpr_log_func_args* args) {
  if (args == nullptr || args->severity != GPR_LOG_SEVERITY_ERROR) return;
  const char* file = args->file != nullptr ? args->file : "";
  logging::ErrorAt(logging::SourcePosition(file, static_cast<std::uint32_t>(args->line)),
                   std::string_view(args->message != nullptr ? args->message : ""));
}

}  // namespace

void InstallGrpcLogBridge() noexcept {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(&Bridge);
  // The message library (used by gRPC for every message) reports text that is not UTF-8
  // and similar faults through its own log.
  RouteProtobufLog();
}

}  // namespace vantor::rpcclient
