/*
 * Turns a nanosecond count into short text such as "1.5ms" or "1h0m5s". Below one second a single
 * unit is chosen by size, with decimals; from one second on, hours, minutes and seconds are
 * written in turn.
 */
#include "lib/base/durationtext.h"

#include <charconv>
#include <cstdint>

namespace vantor {
namespace {

void AppendUint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Appends "." and the `width` decimals of `fraction`, without trailing zeros; nothing
// when the fraction is zero.
void AppendFraction(std::string& out, std::uint64_t fraction, int width) {
  if (fraction == 0) return;
  char digits[12];
  // Filled from the right so that leading zeros are kept: 50 with width 3 gives "050", which is
  // trimmed to ".05". `width` must not exceed the 12 bytes of the buffer.
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int used = width;
  while (used > 0 && digits[used - 1] == '0') --used;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(used));
}

}  // namespace

void AppendDurationText(std::string& out, std::chrono::nanoseconds span) {
  std::int64_t count = span.count();
  if (count == 0) {
    out.append("0s");
    return;
  }
  // Magnitude in unsigned arithmetic, so the most negative value needs no special case.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out.push_back('-');
    // Two's complement negation: -1500 becomes 1500, and the most negative count becomes 2^63,
    // which a signed value could not hold.
    u = ~u + 1;
  }
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    if (u < kMicro) {
      AppendUint(out, u);
      out.append("ns");
    } else if (u < kMilli) {
      AppendUint(out, u / kMicro);
      AppendFraction(out, u % kMicro, 3);
      out.append("\xC2\xB5s");  // µs
    } else {
      AppendUint(out, u / kMilli);
      AppendFraction(out, u % kMilli, 6);
      out.append("ms");
    }
    return;
  }
  std::uint64_t seconds = u / kSecond;
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) {
    AppendUint(out, hours);
    out.push_back('h');
  }
  // Minutes are written after hours even when zero: 3605 s gives "1h0m5s", while 5 s gives just
  // "5s".
  if (hours > 0 || minutes > 0) {
    AppendUint(out, minutes);
    out.push_back('m');
  }
  AppendUint(out, seconds % 60);
  AppendFraction(out, u % kSecond, 9);
  out.push_back('s');
}

std::string DurationText(std::chrono::nanoseconds span) {
  std::string out;
  AppendDurationText(out, span);
  return out;
}

}  // namespace vantor
