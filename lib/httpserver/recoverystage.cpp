/*
 * Wraps a handler so that an exception leaving it is logged with its text and a stack trace, and
 * the reply gets status 500 without a body. Both public stages build the same wrapper and differ
 * only in whether a statistics object is passed along.
 */
#include <exception>
#include <string>

#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stageparts.h"
#include "lib/httpserver/stages.h"
#include "lib/logging/stacktrace.h"

namespace vantor::httpserver {
namespace {

// The text of the exception in flight.
std::string FailureText() {
  try {
    // Rethrows the current exception to sort it by type; with none in flight this would terminate
    // the program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const vantor::Error& e) {
    return e.message();
  } catch (...) {
    return "unknown failure";
  }
}

// The recovery stage's work, with the request statistics stage right inside it when
// `stats` is given.
Handler RecoveryHandler(telemetry::RequestStats* stats, Handler next) {
  return [stats, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    std::string message;
    try {
      std::optional<RequestMeasure> measure;
      // Destroyed during unwinding, so the measure ends before the failure is logged.
      if (stats != nullptr) measure.emplace(*stats);
      co_await next(reply, request);
      co_return;
    } catch (...) {
      message = FailureWithStack();
    }
    LogRequestError(request, message);
    reply.WriteHeader(500);
  };
}

}  // namespace

std::string FailureWithStack() {
  std::string message = FailureText();
  message.push_back('\n');
  logging::AppendStackTrace(message, 0);
  return message;
}

Stage RecoveryStage() {
  return [](Handler next) -> Handler { return RecoveryHandler(nullptr, std::move(next)); };
}

Stage RecoveryAndStatsStage(telemetry::RequestStats& stats) {
  return [&stats](Handler next) -> Handler { return RecoveryHandler(&stats, std::move(next)); };
}

}  // namespace vantor::httpserver
