// JSON request bodies.
#pragma once

#include <rapidjson/document.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "lib/base/error.h"
#include "lib/httpserver/request.h"

namespace vantor::httpserver {

// Bytes of a JSON body that are read; the rest is left unread.
inline constexpr std::size_t kMaxJsonBodyBytes = 8 << 20;

// True when the request declares a body (Content-Length above 0) and its Content-Type
// contains "application/json" (case-sensitive). Chunked bodies have no declared length.
bool HasJsonBody(const Request& request) noexcept;

// Reads at most kMaxJsonBodyBytes of the body and decodes the first JSON value in it,
// with numbers kept as text; what follows that value is ignored. The value must be an
// object or null. On failure the error reads "string: `<text read>`, error:
// `<decoder message>`".
asio::awaitable<Error> ReadJsonBody(Request& request, rapidjson::Document& document);

}  // namespace vantor::httpserver
