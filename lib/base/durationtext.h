// Compact text of an elapsed time: "0s", "812ns", "812µs", "1.5ms", "2.5s", "1m2.25s",
// "3h0m0s". Below one second the largest fitting unit of ns, µs and ms is used; from
// one second on hours, minutes and seconds, leaving out leading zero units. Decimals
// are exact and carry no trailing zeros. Negative spans get a leading "-".
#pragma once

#include <chrono>
#include <string>

namespace vantor {

// Appends the compact text of `span` to `out`.
void AppendDurationText(std::string& out, std::chrono::nanoseconds span);

// The compact text of `span`.
std::string DurationText(std::chrono::nanoseconds span);

}  // namespace vantor
