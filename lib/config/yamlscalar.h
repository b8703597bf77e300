// YAML 1.1 typing of scalars: which texts are nulls, booleans, integers and floats, and
// the decimal text a number is held as in the configuration tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/config/tree.h"

namespace vantor::config {

// "~", "null", "Null", "NULL" or the empty text.
bool IsYamlNull(std::string_view text) noexcept;

// y Y yes Yes YES true True TRUE on On ON, and n N no No NO false False FALSE off Off OFF.
std::optional<bool> ReadYamlBoolean(std::string_view text) noexcept;

// An integer in any YAML 1.1 form, with an optional sign and "_" separators anywhere
// after the first digit: decimal ("1_000"), binary ("0b1010"), octal ("0o17" or "017"),
// hexadecimal ("0xFF") and base 60 ("1:30" is 90). Returns its decimal text without a
// plus sign or leading zeros. Decimal forms keep all their digits; other forms beyond
// 64 bits are approximated as a float, and beyond the double range are not integers.
std::optional<std::string> ReadYamlInteger(std::string_view text);

// A float: decimal with a fraction and/or an exponent ("1.5", ".5", "1e3", "6.8523e+5"),
// base 60 with a fraction ("20:30.15"), ".inf", "-.inf", ".nan" and their capitalised
// forms. Returns its text as FormatDecimal writes it (no exponent, no trailing zeros);
// a decimal float beyond the double range keeps its written form ("1e400"), so reading
// it as a number fails as out of range instead of becoming infinite.
std::optional<std::string> ReadYamlFloat(std::string_view text);

// The node a plain (unquoted, untagged) scalar stands for: null, boolean, number (in the
// decimal text above) or text, tested in that order.
NodePtr ResolvePlainScalar(std::string_view text);

}  // namespace vantor::config
