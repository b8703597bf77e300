// The address a request is shown under in log entries.
#pragma once

#include <string_view>

#include "lib/httpserver/request.h"

namespace vantor::httpserver {

// The "X-Forwarded-For" value when it is not empty, taken whole as sent; else the
// connection peer as host:port.
inline std::string_view ClientAddress(const Request& request) noexcept {
  std::string_view forwarded = request.Header().Get("X-Forwarded-For");
  return forwarded.empty() ? request.RemoteAddr() : forwarded;
}

}  // namespace vantor::httpserver
