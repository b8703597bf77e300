/*
 * Decides whether a scalar is a YAML 1.1 null, boolean, integer or float, and rewrites numbers as
 * decimal text. ResolvePlainScalar tries the readers in turn; one that does not recognise the text
 * returns nothing, and the next has its try. Plain decimal integers keep their digits, while other
 * integer forms go through an Accumulator that moves from 64-bit arithmetic to a double when they
 * grow too large. Floats are computed as doubles and written by FormatDecimal.
 */
#include "lib/config/yamlscalar.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lib/config/numbers.h"

namespace vantor::config {
namespace {

bool IsDecimalDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int DigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than the bases in use, so the caller's test against the base also refuses characters
  // that are no digits.
  return 99;
}

// A value accumulated digit by digit: exact while it fits 64 bits, a double beyond.
class Accumulator final {
 public:
  void Push(std::uint64_t base, std::uint64_t digit) {
    if (exact_) {
      // Tests value * base + digit against the maximum without overflowing. In base 10,
      // 1844674407370955161 still takes a 5, which gives exactly the 64-bit maximum, but not a 6.
      if (value_ <= (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
        value_ = value_ * base + digit;
        return;
      }
      // The switch is one-way: the digit that did not fit and those after it go into the double.
      exact_ = false;
      approx_ = static_cast<double>(value_);
    }
    approx_ = approx_ * static_cast<double>(base) + static_cast<double>(digit);
  }

  // Nothing when the value is beyond the double range.
  std::optional<std::string> DecimalText(bool negative) const {
    if (!exact_) {
      if (!std::isfinite(approx_)) return std::nullopt;
      return FormatDecimal(negative ? -approx_ : approx_);
    }
    // Comes before the sign is added, so "-0x0" reads as "0".
    if (value_ == 0) return "0";
    std::string text = std::to_string(value_);
    if (negative) text.insert(text.begin(), '-');
    return text;
  }

 private:
  bool exact_ = true;
  std::uint64_t value_ = 0;
  double approx_ = 0;
};

// Reads digits of `base` and "_" separators; false when anything else appears or no
// digit does.
bool AccumulateDigits(std::string_view digits, int base, Accumulator& acc) {
  bool any = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d = DigitValue(c);
    if (d >= base) return false;
    acc.Push(static_cast<std::uint64_t>(base), static_cast<std::uint64_t>(d));
    any = true;
  }
  return any;
}

// Splits off a leading sign.
std::string_view StripSign(std::string_view text, bool& negative) noexcept {
  // A lone sign leaves an empty text, which callers must check before looking at the first
  // character. Only one sign is taken, so "+-1" is not a number.
  negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return text;
}

// The base 60 parts after the first: each ":" followed by one digit, or two digits of
// which the first is 0 to 5. Calls `part` with each part's value.
template <typename F>
bool ForEachSexagesimalPart(std::string_view rest, F&& part) {
  if (rest.empty()) return false;
  while (!rest.empty()) {
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && IsDecimalDigit(rest[n])) ++n;
    // The count takes in a whole run of digits, so ":075" fails for its three digits and ":60" for
    // its first one. Earlier parts have already been passed to `part` by then, so callers must
    // drop their result on false.
    if (n == 0 || n > 2 || (n == 2 && rest[0] > '5')) return false;
    part(n == 1 ? rest[0] - '0' : (rest[0] - '0') * 10 + (rest[1] - '0'));
    rest.remove_prefix(n);
  }
  return true;
}

// Checks the shape of a decimal float with underscores and returns the text without
// them, or nothing when it is not one.
std::optional<std::string> PlainDecimalFloat(std::string_view body) {
  // Underscores are skipped and the rest is copied: "1_000.5e+3" becomes "1000.5e+3". A second dot
  // ends the mantissa and leaves text over, so "1.2.3" is refused at the end.
  std::string cleaned;
  std::size_t i = 0;
  bool mantissa_digit = false;
  bool dot = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (IsDecimalDigit(c)) {
      mantissa_digit = true;
      cleaned.push_back(c);
    } else if (c == '_') {
      if (!mantissa_digit) return std::nullopt;  // a separator cannot lead
    } else if (c == '.' && !dot) {
      dot = true;
      cleaned.push_back(c);
    } else {
      break;
    }
  }
  if (!mantissa_digit) return std::nullopt;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    cleaned.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) cleaned.push_back(body[i++]);
    std::size_t start = i;
    while (i < body.size() && IsDecimalDigit(body[i])) cleaned.push_back(body[i++]);
    if (i == start) return std::nullopt;
  }
  // Without a dot or an exponent the text is no float: "12" belongs to ReadYamlInteger.
  if (i != body.size() || (!dot && !exponent)) return std::nullopt;
  return cleaned;
}

}  // namespace

bool IsYamlNull(std::string_view text) noexcept {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// An optional holding false still tests as true, so callers have to test for presence first and
// then read the value. Spellings are matched exactly, so "yEs" is not a boolean.
std::optional<bool> ReadYamlBoolean(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 11> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                             "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {"n",     "N",     "no",  "No",  "NO", "false",
                                                              "False", "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::optional<std::string> ReadYamlInteger(std::string_view text) {
  bool negative = false;
  std::string_view body = StripSign(text, negative);
  if (body.empty() || !IsDecimalDigit(body.front())) return std::nullopt;

  Accumulator acc;
  // A bare "0x" is too short for this branch and falls to the octal one, which refuses the x.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'x' || body[1] == 'o')) {
    int base = body[1] == 'b' ? 2 : body[1] == 'x' ? 16 : 8;
    if (!AccumulateDigits(body.substr(2), base, acc)) return std::nullopt;
    return acc.DecimalText(negative);
  }
  if (body == "0") return std::string("0");
  if (body[0] == '0') {
    // "017" gives 1 * 8 + 7 = 15. "08" has a digit outside base 8 and is no integer.
    if (!AccumulateDigits(body.substr(1), 8, acc)) {
      // "0_" and the like: only separators after the zero.
      if (body.find_first_not_of('_', 1) != std::string_view::npos) return std::nullopt;
    }
    return acc.DecimalText(negative);
  }

  std::size_t colon = body.find(':');
  std::string_view head = body.substr(0, colon);
  // The digits are copied as text rather than accumulated, so a decimal integer of any length
  // stays exact. The first digit is not zero here, so no leading zeros can remain.
  std::string digits;
  for (char c : head) {
    if (c == '_') continue;
    if (!IsDecimalDigit(c)) return std::nullopt;
    digits.push_back(c);
  }
  if (colon == std::string_view::npos) {
    return negative ? "-" + digits : digits;
  }
  // "-1:30" accumulates 1, then 1 * 60 + 30 = 90, and the sign is put back at the end: "-90".
  if (!AccumulateDigits(head, 10, acc)) return std::nullopt;
  if (!ForEachSexagesimalPart(body.substr(colon),
                              [&](int part) { acc.Push(60, static_cast<std::uint64_t>(part)); })) {
    return std::nullopt;
  }
  return acc.DecimalText(negative);
}

std::optional<std::string> ReadYamlFloat(std::string_view text) {
  // Tested before the sign is stripped, so ".nan" with a sign is not a float.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return FormatDecimal(std::nan(""));
  bool negative = false;
  std::string_view body = StripSign(text, negative);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return FormatDecimal(negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (body.empty()) return std::nullopt;

  double value = 0;
  std::size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    // Base 60 with a fraction in the last part: "190:20:30.15".
    std::size_t dot = body.find('.', colon);
    if (dot == std::string_view::npos || !IsDecimalDigit(body.front())) return std::nullopt;
    for (char c : body.substr(0, colon)) {
      if (c == '_') continue;
      if (!IsDecimalDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // "190:20:30.15" goes from 190 to 190 * 60 + 20 = 11420, then to 11420 * 60 + 30 = 685230; the
    // fraction below adds 0.1 and 0.05.
    if (!ForEachSexagesimalPart(body.substr(colon, dot - colon),
                                [&](int part) { value = value * 60 + part; })) {
      return std::nullopt;
    }
    double fraction = 0;
    double scale = 1;
    for (char c : body.substr(dot + 1)) {
      if (c == '_') continue;
      if (!IsDecimalDigit(c)) return std::nullopt;
      scale /= 10;
      fraction += (c - '0') * scale;
    }
    value += fraction;
    // A very long first part can overflow to infinity; such a text is not taken as a float.
    if (!std::isfinite(value)) return std::nullopt;
  } else {
    std::optional<std::string> cleaned = PlainDecimalFloat(body);
    if (!cleaned) return std::nullopt;
    Result<double> parsed = ParseReal(*cleaned);
    // Only an overflow fails here: keep the written form, which then fails as out of range.
    if (!parsed.ok()) return (negative ? "-" : "") + *cleaned;
    value = parsed.value();
  }
  return FormatDecimal(negative ? -value : value);
}

NodePtr ResolvePlainScalar(std::string_view text) {
  if (IsYamlNull(text)) return Node::Null();
  if (auto boolean = ReadYamlBoolean(text)) return Node::Boolean(*boolean);
  if (auto integer = ReadYamlInteger(text)) return Node::Number(std::move(*integer));
  if (auto real = ReadYamlFloat(text)) return Node::Number(std::move(*real));
  // What no reader claims stays as written, such as "08", "1.2.3" or "10:75".
  return Node::Text(std::string(text));
}

}  // namespace vantor::config
