/*
 * Turns duration text into a signed nanosecond count by consuming a string view from the front.
 * The sign comes off first; each pass of the main loop then takes one number with its unit, scales
 * it and adds it to an unsigned total. The sign is applied only at the end, and a second view
 * keeps the whole input for error messages.
 */
#include "lib/config/duration.h"

#include <cstdint>
#include <string>

#include "lib/base/print.h"

namespace vantor::config {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative span

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t UnitNanoseconds(std::string_view unit) noexcept {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" /* micro sign */ || unit == "\xCE\xBCs" /* Greek mu */) {
    return 1'000;
  }
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Error(Sprintf("invalid duration %q", original)); };

  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested once the sign is gone, so "-0" is zero too, while "00" goes on to the loop and fails
  // for lack of a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text.front() == '.' || IsDigit(text.front()))) return invalid();

    // Whole part; an overflow here can only give an out-of-range result.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // This bound, 922337203685477580, keeps the multiplication from wrapping. A last digit of 9
      // can still land one above 2^63, which the second check catches.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool has_whole = i > 0;
    text.remove_prefix(i);

    // Fraction: digits beyond what fits only lose precision below a nanosecond.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      bool exact = true;
      for (i = 0; i < text.size() && IsDigit(text[i]); ++i) {
        // Surplus digits are still consumed, but fraction and scale both stay put, so their ratio
        // remains right.
        if (!exact) continue;
        if (fraction > (kLimit - 1) / 10) {
          exact = false;
          continue;
        }
        std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (next > kLimit) {
          exact = false;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      text.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return invalid();

    // The unit runs up to the next digit or point, so "1h 5m" yields the unit "h " and is refused
    // as unknown.
    i = 0;
    while (i < text.size() && text[i] != '.' && !IsDigit(text[i])) ++i;
    if (i == 0) return Error(Sprintf("missing unit in duration %q", original));
    const std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    const std::uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) return Error(Sprintf("unknown unit %q in duration %q", unit_text, original));

    if (whole > kLimit / unit) return invalid();
    std::uint64_t value = whole * unit;
    // For "1.5h" value is 3600000000000, fraction 5 and scale 10, so 5 * 360000000000 adds the
    // half hour.
    if (fraction > 0) {
      // At most 3.6e12 (one hour in nanoseconds), so the double is exact enough.
      value +=
          static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }
  // Negating modulo 2^64 turns a total of exactly 2^63 into the most negative count; the same
  // total without a minus sign is refused below.
  if (negative) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace vantor::config
