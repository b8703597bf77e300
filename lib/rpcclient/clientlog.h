// The log lines of the RPC client.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <string_view>

#include "lib/base/context.h"
#include "lib/logging/facility.h"

namespace vantor::rpcclient {

// Info line "fail - <call name> - <request> - <error text>" with the call's duration and
// the trace fields of `ctx`.
void LogCallFailure(logging::LogFacility& log, const Context& ctx, std::chrono::nanoseconds duration,
                    std::string_view call_name, const google::protobuf::Message& request,
                    std::string_view error);

// Slow line "[RPC] ok - slowcall - <call name> - <request> - <reply>", likewise.
void LogSlowCall(logging::LogFacility& log, const Context& ctx, std::chrono::nanoseconds duration,
                 std::string_view call_name, const google::protobuf::Message& request,
                 const google::protobuf::Message& reply);

// A stat line with `text` as content.
void LogStat(logging::LogFacility& log, std::string_view text);

}  // namespace vantor::rpcclient
