#include "lib/rpcclient/grpclogbridge.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include "lib/logging/logging.h"

namespace vantor::rpcclient {
namespace {

void Bridge(gpr_log_func_args* args) {
  if (args == nullptr || args->severity != GPR_LOG_SEVERITY_ERROR) return;
  const char* file = args->file != nullptr ? args->file : "";
  logging::ErrorAt(logging::SourcePosition(file, static_cast<std::uint32_t>(args->line)),
                   std::string_view(args->message != nullptr ? args->message : ""));
}

// The message library (used by gRPC for every message) reports text that is not UTF-8
// and similar faults through its own log.
void ProtobufBridge(google::protobuf::LogLevel level, const char* file, int line,
                    const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_ERROR) return;
  logging::ErrorAt(logging::SourcePosition(file != nullptr ? file : "", static_cast<std::uint32_t>(line)),
                   std::string_view(message));
}

}  // namespace

void InstallGrpcLogBridge() noexcept {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(&Bridge);
  google::protobuf::SetLogHandler(&ProtobufBridge);
}

}  // namespace vantor::rpcclient
