/*
 * Installs a process-wide handler that turns the protobuf library's log lines into entries of the
 * log facility, choosing error or info by level.
 */
#include "lib/rpcclient/protobuflog.h"

#include <google/protobuf/stubs/logging.h>

#include "lib/logging/logging.h"

namespace vantor::rpcclient {
namespace {

void ToLogFacility(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  // The levels are ordered, so this includes LOGLEVEL_FATAL.
  if (level >= google::protobuf::LOGLEVEL_ERROR) {
    logging::ErrorAt(logging::SourcePosition(file != nullptr ? file : "", static_cast<std::uint32_t>(line)),
                     std::string_view(message));
  } else {
    logging::Info(std::string_view(message));
  }
}

}  // namespace

void RouteProtobufLog() noexcept { google::protobuf::SetLogHandler(&ToLogFacility); }

}  // namespace vantor::rpcclient
