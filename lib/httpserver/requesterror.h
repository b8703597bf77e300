// The one line format in which the pipeline logs a problem with a particular request.
#pragma once

#include <source_location>
#include <string_view>

#include "lib/httpserver/request.h"

namespace vantor::httpserver {

// Writes the error entry "(<request URI as sent> - <client address>) <message>" through
// the request's context logger (so it carries the request's trace and span), with the
// caller position `where`.
void LogRequestError(const Request& request, std::string_view message,
                     std::source_location where = std::source_location::current());

// Writes the error entry "[http] dropped, <request URI> - <client address> - <User-Agent>"
// for a request that a breaker or shedder turned away, with the caller position `where`.
void LogDroppedRequest(const Request& request, std::source_location where = std::source_location::current());

}  // namespace vantor::httpserver
