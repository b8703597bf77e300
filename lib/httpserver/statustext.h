// Reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace vantor::httpserver {

// The standard reason phrase of `code` ("OK", "Not Found"), or empty when unknown.
std::string_view StatusText(int code) noexcept;

// True when a reply with `code` may carry a body (not 1xx, 204 or 304).
constexpr bool StatusAllowsBody(int code) noexcept {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace vantor::httpserver
