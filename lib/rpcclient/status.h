// The outcome of one backend call as the caller sees it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"

namespace vantor::rpcclient {

// gRPC status codes.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The canonical name of a code ("DeadlineExceeded"); "Code(<n>)" outside the known codes.
std::string CodeName(int code);

// True for the codes that count as a failure of the backend (for the breaker and the
// balancer): DeadlineExceeded, Internal, Unavailable, DataLoss. Everything else,
// success included, counts as success.
bool IsBackendFailure(int code) noexcept;

// Either success, an error that carries a gRPC status (code and message), or an error of
// the client itself that carries none (a breaker rejection).
class CallStatus final {
 public:
  CallStatus() = default;
  static CallStatus Ok() { return CallStatus(); }
  static CallStatus WithCode(Code code, std::string message) {
    return CallStatus(static_cast<int>(code), std::move(message), true);
  }
  static CallStatus WithCode(int code, std::string message) {
    return CallStatus(code, std::move(message), true);
  }
  // An error without gRPC status whose whole text is `text`.
  static CallStatus Plain(std::string text) {
    return CallStatus(static_cast<int>(Code::kUnknown), std::move(text), false);
  }

  bool ok() const noexcept { return has_code_ && code_ == 0; }
  bool HasCode() const noexcept { return has_code_; }
  // The status code; Unknown (2) for an error without status.
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

  // The error's text: "rpc error: code = <name> desc = <message>" for a status, the
  // plain text otherwise, empty for success.
  std::string Text() const;

 private:
  CallStatus(int code, std::string message, bool has_code)
      : code_(code), has_code_(has_code), message_(std::move(message)) {}

  int code_ = 0;
  bool has_code_ = true;
  std::string message_;
};

// The status of a call whose caller gave up for `why`: DeadlineExceeded with "context
// deadline exceeded" for a deadline, Canceled with "context canceled" otherwise.
CallStatus CanceledStatus(ContextError why);

}  // namespace vantor::rpcclient
