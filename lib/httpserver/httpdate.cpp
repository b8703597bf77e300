/*
 * Formats the current UTC time into a per-thread buffer and reuses that text until the clock's
 * second changes, so threads share nothing and need no lock.
 */
#include "lib/httpserver/httpdate.h"

#include <cstdio>
#include <ctime>

namespace vantor::httpserver {

std::string_view CurrentHttpDate() noexcept {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local int length = 0;

  std::time_t now = std::time(nullptr);
  // Testing for inequality also refreshes the text when the clock is set back.
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                           utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                           utc.tm_sec);
    // A negative length would turn into a huge size in the returned view.
    if (length < 0) length = 0;
    cached_second = now;
  }
  return std::string_view(text, static_cast<std::size_t>(length));
}

}  // namespace vantor::httpserver
