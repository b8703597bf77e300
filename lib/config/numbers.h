// Conversions between numbers and the decimal texts the configuration tree holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::config {

// The shortest decimal text that reads back as `value`, without an exponent and without
// trailing fraction zeros: 8888.0 -> "8888", 1e21 -> "1000000000000000000000",
// 0.25 -> "0.25". Infinities and NaN are "inf", "-inf" and "nan".
std::string FormatDecimal(double value);

// Reads a base-10 signed 64-bit integer; the whole text must be digits with an optional
// leading "-". Fails with `invalid integer "<text>"` or `integer out of range "<text>"`.
Result<std::int64_t> ParseInteger(std::string_view text);

// Reads a 64-bit floating-point number in decimal notation with an optional fraction and
// exponent, or "inf", "-inf", "nan". A value too small to represent reads as zero; one
// too large fails with `number out of range "<text>"`; anything else malformed with
// `invalid number "<text>"`.
Result<double> ParseReal(std::string_view text);

}  // namespace vantor::config
