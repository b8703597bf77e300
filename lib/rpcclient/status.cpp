/*
 * Turns status codes into the texts callers see, with CodeName supplying the name inside
 * CallStatus::Text, and decides which codes count against a backend.
 */
#include "lib/rpcclient/status.h"

#include <array>

namespace vantor::rpcclient {

std::string CodeName(int code) {
  // Indexed by code value, so the order must follow the enum Code; 4 gives "DeadlineExceeded",
  // while 17 is past the end and becomes "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  if (code >= 0 && code < static_cast<int>(kNames.size()))
    return std::string(kNames[static_cast<std::size_t>(code)]);
  return "Code(" + std::to_string(code) + ")";
}

bool IsBackendFailure(int code) noexcept {
  switch (static_cast<Code>(code)) {
    case Code::kDeadlineExceeded:
    case Code::kInternal:
    case Code::kUnavailable:
    case Code::kDataLoss:
      return true;
    default:
      return false;
  }
}

std::string CallStatus::Text() const {
  if (ok()) return {};
  // An error without a status still holds code 2, which must not show up in its text.
  if (!has_code_) return message_;
  std::string text = "rpc error: code = ";
  text += CodeName(code_);
  text += " desc = ";
  text += message_;
  return text;
}

CallStatus CanceledStatus(ContextError why) {
  if (why == ContextError::kDeadlineExceeded)
    return CallStatus::WithCode(Code::kDeadlineExceeded, std::string(ContextErrorText(why)));
  return CallStatus::WithCode(Code::kCanceled, std::string(ContextErrorText(ContextError::kCanceled)));
}

}  // namespace vantor::rpcclient
