#include "lib/logging/logging.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace vantor::logging {

namespace detail {

void AppendLocatedValue(std::string& out, const LocatedValue& first) {
  print_detail::AppendArg(out, first.arg);
}

}  // namespace detail

ContextLogger& ContextLogger::WithDuration(std::chrono::nanoseconds span) {
  // Single precision, as the duration column has always been computed.
  const float millis = static_cast<float>(span.count()) / 1e6f;
  // Every entry of the access log has one, so the usual case skips the general
  // conversion: a float times ten is exact in double, and rounding that to the nearest
  // integer with ties to even is what fixed notation with one decimal does.
  const double tenths = static_cast<double>(millis) * 10.0;
  if (tenths >= 0 && tenths < 1e15) {
    auto whole = static_cast<std::uint64_t>(tenths);
    const double rest = tenths - static_cast<double>(whole);
    if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) ++whole;
    char digits[24];
    char* at = digits + sizeof digits;
    *--at = 's';
    *--at = 'm';
    *--at = static_cast<char>('0' + whole % 10);
    *--at = '.';
    whole /= 10;
    do {
      *--at = static_cast<char>('0' + whole % 10);
      whole /= 10;
    } while (whole != 0);
    duration_size_ = static_cast<std::size_t>(digits + sizeof digits - at);
    std::memcpy(duration_, at, duration_size_);
    return *this;
  }
  char* end = duration_ + sizeof duration_ - 2;  // room for "ms"
  auto r = std::to_chars(duration_, end, static_cast<double>(millis), std::chars_format::fixed, 1);
  if (r.ec != std::errc()) {
    duration_size_ = 0;
    return *this;
  }
  r.ptr[0] = 'm';
  r.ptr[1] = 's';
  duration_size_ = static_cast<std::size_t>(r.ptr + 2 - duration_);
  return *this;
}

void StackCurrentException() noexcept {
  try {
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& fault) {
      Stack(fault.what());
    } catch (...) {
      Stack("unknown fault");
    }
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

void GoSafe(std::function<void()> work) {
  std::thread([work = std::move(work)] { RunSafe(work); }).detach();
}

}  // namespace vantor::logging
