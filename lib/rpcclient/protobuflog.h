// The message library's own log output, routed into the log facility.
#pragma once

namespace vantor::rpcclient {

// From now on the message library's log lines (text fields that are not UTF-8, and
// similar faults it reports itself) become log entries: errors and fatal faults as
// error entries (with the library's source position), the rest as info entries.
// Nothing of the library is written to the console directly. Call once at start-up.
void RouteProtobufLog() noexcept;

}  // namespace vantor::rpcclient
