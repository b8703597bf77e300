#include <exception>
#include <string>

#include "lib/httpserver/requesterror.h"
#include "lib/httpserver/stages.h"
#include "lib/logging/stacktrace.h"

namespace vantor::httpserver {
namespace {

// The text of the exception in flight.
std::string FailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const vantor::Error& e) {
    return e.message();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Stage RecoveryStage() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      std::string message;
      try {
        co_await next(reply, request);
        co_return;
      } catch (...) {
        message = FailureText();
        message.push_back('\n');
        logging::AppendStackTrace(message, 0);
      }
      LogRequestError(request, message);
      reply.WriteHeader(500);
    };
  };
}

}  // namespace vantor::httpserver
