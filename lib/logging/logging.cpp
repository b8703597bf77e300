#include "lib/logging/logging.h"

#include <charconv>

namespace vantor::logging {

namespace detail {

void AppendLocatedValue(std::string& out, const LocatedValue& first) {
  print_detail::AppendArg(out, first.arg);
}

}  // namespace detail

ContextLogger& ContextLogger::WithDuration(std::chrono::nanoseconds span) {
  // Single precision, as the duration column has always been computed.
  const float millis = static_cast<float>(span.count()) / 1e6f;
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
