// The text form of a request for log entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/httpserver/request.h"

namespace vantor::httpserver {

// The value shown in place of a credential header's value.
inline constexpr std::string_view kMaskedValue = "[masked]";

// Appends `request` in HTTP/1.x text form, every line ending in CR LF: the request line
// with the target as sent, "Host", "Transfer-Encoding: chunked" when the body was chunked,
// "Connection: close" when the client asked to close, the other headers sorted by name,
// an empty line and `body` (chunk-encoded again when the body was chunked). The values
// of "Authorization", "Proxy-Authorization" and "Cookie" are replaced by kMaskedValue so
// that credentials never reach the log.
void AppendRequestDump(std::string& out, const Request& request, std::string_view body);
// The same for a body of `body_size` bytes of which `body_start` holds the first ones:
// the dump ends after them.
void AppendRequestDump(std::string& out, const Request& request, std::string_view body_start,
                       std::uint64_t body_size);

}  // namespace vantor::httpserver
