/*
 * Formats request problems as single error entries. The default position is evaluated where the
 * call stands, so a helper that wraps either function must pass on its own caller's position to
 * keep the entry useful.
 */
#include "lib/httpserver/requesterror.h"

#include "lib/httpserver/clientaddress.h"
#include "lib/logging/logging.h"

namespace vantor::httpserver {

void LogRequestError(const Request& request, std::string_view message, std::source_location where) {
  logging::WithContext(request.Ctx())
      .Errorf(logging::LocatedFormat("(%s - %s) %s", where), request.RequestUri(), ClientAddress(request),
              message);
}

void LogDroppedRequest(const Request& request, std::source_location where) {
  logging::ErrorAtf(where, "[http] dropped, %s - %s - %s", request.RequestUri(), ClientAddress(request),
                    request.Header().Get("User-Agent"));
}

}  // namespace vantor::httpserver
