// The "Date" header value of replies.
#pragma once

#include <string_view>

namespace vantor::httpserver {

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"). Formatted at most
// once per second per thread; the view stays valid until the next call on this thread.
std::string_view CurrentHttpDate() noexcept;

}  // namespace vantor::httpserver
