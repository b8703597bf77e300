// The duration syntax of configuration values.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::config {

// Reads a duration: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), such as
// "300ms", "-1.5h" or "2h45m"; a lone "0" (signed or not) is zero. Fractions are exact
// to the nanosecond. Fails with `invalid duration "<text>"` (syntax or a result beyond
// the 64-bit nanosecond range), `missing unit in duration "<text>"` or
// `unknown unit "<unit>" in duration "<text>"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vantor::config
