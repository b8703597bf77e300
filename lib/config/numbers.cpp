/*
 * Converts between numbers and decimal text with the standard charconv functions, which do not
 * depend on the locale. Parsing demands that the whole text is consumed and turns the library's
 * error codes into messages. Formatting takes the shortest scientific form and rewrites it without
 * an exponent. A small helper estimates the magnitude of a text so that real numbers too large can
 * be told from those too small.
 */
#include "lib/config/numbers.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "lib/base/print.h"

namespace vantor::config {
namespace {

// The decimal exponent of the leading significant digit of a well-formed decimal text,
// used to tell an overflow from an underflow when the parser reports "out of range".
long LeadingExponent(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long integer_digits = 0;
  long leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') nonzero_seen = true;
    if (nonzero_seen) ++integer_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (nonzero_seen) continue;
      if (text[i] != '0') {
        nonzero_seen = true;
      } else {
        ++leading_fraction_zeros;
      }
    }
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "123.4e5" has three integer digits and gives 2 + 5 = 7; "0.00012e3" has three zeros after the
  // point and gives -4 + 3 = -1.
  long lead = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  return lead + exponent;
}

}  // namespace

std::string FormatDecimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, then the point moved by the exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars does not accept a leading plus sign, which the scientific form writes for
  // exponents of zero and above.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int ndigits = static_cast<int>(digits.size());
  // The point falls after digit number exponent + 1. For 8888 the digits end there and nothing is
  // padded; 1234.5 has digits 12345 and exponent 3, so it splits after four; 0.25 has digits 25
  // and exponent -1, so it needs no zeros after "0.".
  if (exponent >= ndigits - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (ndigits - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

Result<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto res = std::from_chars(text.data(), end, value, 10);
  // On overflow the returned pointer stands after the last digit, so an oversized number with
  // trailing characters is reported as invalid, not as out of range.
  if (res.ec == std::errc::result_out_of_range && res.ptr == end) {
    return Error(Sprintf("integer out of range %q", text));
  }
  // Comparing with the end refuses "12abc", whose leading digits convert without an error. A
  // leading "+" and an empty text fail through the error code.
  if (res.ec != std::errc() || res.ptr != end) return Error(Sprintf("invalid integer %q", text));
  return value;
}

Result<double> ParseReal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto res = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (res.ptr != end || res.ec == std::errc::invalid_argument) {
    return Error(Sprintf("invalid number %q", text));
  }
  if (res.ec == std::errc::result_out_of_range) {
    // The library reports one code for both extremes, but doubles overflow near 1e308 and
    // underflow near 1e-324, so the sign of the exponent decides: 1e400 is an error, while 1e-400
    // becomes zero.
    if (LeadingExponent(text) > 0) return Error(Sprintf("number out of range %q", text));
    // The underflowed zero keeps the sign of the text, so -1e-400 reads as -0.0.
    return !text.empty() && text.front() == '-' ? -0.0 : 0.0;
  }
  return value;
}

}  // namespace vantor::config
