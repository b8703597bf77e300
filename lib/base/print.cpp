/*
 * Formats typed arguments into a string that the caller supplies and that is only appended to.
 * AppendFormatted parses each directive, AppendOne writes the argument according to its kind and
 * verb, and Pad then widens the text just written. Mistakes in a format do not fail: they show up
 * in the output as "%!" markers. AppendQuoted serves the q verb and is also usable by itself.
 */
#include "lib/base/print.h"

#include <charconv>
#include <cmath>

#include "lib/base/hexdigit.h"
#include "lib/base/jsonwriter.h"
#include "lib/base/utf8.h"

namespace vantor {
namespace print_detail {
namespace {

// One parsed "%" directive. The defaults are those of a plain "%v", which is what AppendArg and
// the list of surplus arguments use.
struct Directive {
  bool minus = false;  // left-align
  bool plus = false;   // sign always; with v: field names
  bool sharp = false;  // base prefix
  bool zero = false;   // pad numbers with zeros
  bool space = false;  // blank in place of a plus sign
  // -1 means not given, which differs from 0: "%.0f" prints no decimals, while "%f" falls back to
  // six.
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Digits come out lowest first, so they are written from the back of the buffer. Its 72 bytes hold
// the longest case, 64 binary digits. The do-while makes zero print as "0".
void AppendUnsignedInBase(std::string& out, std::uint64_t value, int base, bool upper) {
  char buf[72];
  char* end = buf + sizeof buf;
  char* p = end;
  const char* digits = upper ? kUpperHexDigits : kLowerHexDigits;
  do {
    *--p = digits[value % static_cast<unsigned>(base)];
    value /= static_cast<unsigned>(base);
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

// Writes the code point as UTF-8. Surrogates and values past 0x10FFFF have no valid encoding and
// become U+FFFD. For 0x20AC the three-byte branch gives E2 82 AC.
void AppendCodePoint(std::string& out, std::uint64_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void AppendHexBytes(std::string& out, std::string_view bytes, bool upper) {
  const char* digits = upper ? kUpperHexDigits : kLowerHexDigits;
  // The bytes are read as unsigned char because a negative char would index outside the digit
  // table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
}

// The first `count` characters of `text`.
std::string_view TruncateChars(std::string_view text, int count) {
  std::size_t i = 0;
  for (int n = 0; n < count && i < text.size(); ++n) {
    auto c = static_cast<unsigned char>(text[i]);
    // A length of 0 marks a malformed sequence, whose first byte then counts as one character.
    // Cutting happens between characters: two characters of "éab" are three bytes.
    std::size_t len = c < 0x80 ? 1 : Utf8SequenceLength(text.substr(i));
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

// Integer in the verb's base, with sign and prefix; zero padding is done by the caller.
void AppendInteger(std::string& out, bool negative, std::uint64_t magnitude, const Directive& directive) {
  // The sign comes first, before any base prefix, so -255 under "%#x" gives "-0xff". A plus flag
  // wins over a space flag.
  if (negative) {
    out.push_back('-');
  } else if (directive.plus) {
    out.push_back('+');
  } else if (directive.space) {
    out.push_back(' ');
  }
  switch (directive.verb) {
    case 'x':
    case 'X':
      if (directive.sharp) out.append(directive.verb == 'x' ? "0x" : "0X");
      AppendUnsignedInBase(out, magnitude, 16, directive.verb == 'X');
      break;
    case 'o':
      if (directive.sharp) out.push_back('0');
      AppendUnsignedInBase(out, magnitude, 8, false);
      break;
    case 'b':
      AppendUnsignedInBase(out, magnitude, 2, false);
      break;
    default:
      AppendUnsignedInBase(out, magnitude, 10, false);
      break;
  }
}

// Writes a plus or blank itself and leaves a minus to to_chars. Verbs without a float form of
// their own go to AppendFloat, which ignores the precision.
void AppendFloatVerb(std::string& out, double value, const Directive& directive) {
  if (!std::isfinite(value)) {
    // Infinity already carries its sign in AppendFloat's text, so the plus flag must not add a
    // second one.
    AppendFloat(out, value);
    return;
  }
  // signbit rather than a comparison with zero: -0.0 prints its own minus and must not get a plus
  // in front.
  if (!std::signbit(value)) {
    if (directive.plus) {
      out.push_back('+');
    } else if (directive.space) {
      out.push_back(' ');
    }
  }
  // The largest double has 309 digits before the point, so the default six decimals fit. A
  // precision that overflows the buffer makes to_chars report an error, and the value is then
  // written by AppendFloat.
  char buf[400];
  std::to_chars_result r{};
  switch (directive.verb) {
    case 'f':
    case 'F':
      r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                        directive.precision < 0 ? 6 : directive.precision);
      break;
    case 'e':
    case 'E':
      r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                        directive.precision < 0 ? 6 : directive.precision);
      break;
    case 'g':
    case 'G':
      // Without a precision to_chars gives the shortest digits that read back as the same double.
      r = directive.precision < 0
              ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general)
              : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, directive.precision);
      break;
    default:
      AppendFloat(out, value);
      return;
  }
  if (r.ec != std::errc()) {
    AppendFloat(out, value);
    return;
  }
  std::size_t start = out.size();
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  // Starts at this number's first character, so an "e" in earlier output stays untouched.
  if (directive.verb == 'E' || directive.verb == 'G') {
    for (std::size_t i = start; i < out.size(); ++i)
      if (out[i] == 'e') out[i] = 'E';
  }
}

bool IsNumericKind(FormatArg::Kind kind) {
  return kind == FormatArg::Kind::kSigned || kind == FormatArg::Kind::kUnsigned ||
         kind == FormatArg::Kind::kFloat;
}

// Within single quotes the two quote characters swap roles: ' needs a backslash and " does not.
// Other characters take AppendQuoted's escapes, without the double quotes around them.
void AppendQuotedChar(std::string& out, std::uint64_t code) {
  out.push_back('\'');
  if (code == '\'') {
    out.append("\\'");
  } else if (code == '"') {
    out.push_back('"');
  } else {
    std::string one;
    AppendCodePoint(one, code);
    std::string quoted;
    AppendQuoted(quoted, one);
    out.append(quoted, 1, quoted.size() - 2);
  }
  out.push_back('\'');
}

// Chooses by kind first and by verb second. A verb that does not suit the kind is no error; the
// value falls back to its ordinary text. Width is left to Pad, which needs the finished text.
void AppendOne(std::string& out, const FormatArg& arg, const Directive& directive) {
  const char verb = directive.verb;
  switch (arg.kind) {
    case FormatArg::Kind::kText:
      if (verb == 'q') {
        // The precision cuts the text before quoting, so it counts source characters and not the
        // escapes or quotes.
        AppendQuoted(out, directive.precision >= 0 ? TruncateChars(arg.text, directive.precision) : arg.text);
      } else if (verb == 'x' || verb == 'X') {
        AppendHexBytes(out, arg.text, verb == 'X');
      } else {
        out.append(directive.precision >= 0 ? TruncateChars(arg.text, directive.precision) : arg.text);
      }
      return;
    case FormatArg::Kind::kChar:
      if (verb == 'q') {
        AppendQuotedChar(out, static_cast<std::uint64_t>(arg.signed_value));
      } else if (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        AppendInteger(out, false, static_cast<std::uint64_t>(arg.signed_value), directive);
      } else {
        // Writes the single byte as it is, with no UTF-8 encoding; only the q verb treats the
        // value as a code point.
        out.push_back(static_cast<char>(arg.signed_value));
      }
      return;
    case FormatArg::Kind::kBool:
      out.append(arg.signed_value != 0 ? "true" : "false");
      return;
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kUnsigned: {
      const bool negative = arg.kind == FormatArg::Kind::kSigned && arg.signed_value < 0;
      // Negation is done on the unsigned value, since negating the smallest int64 would overflow.
      // For -5 the complement is 4, and adding 1 gives 5; the smallest value gives 2^63.
      std::uint64_t magnitude = arg.kind == FormatArg::Kind::kUnsigned
                                    ? arg.unsigned_value
                                    : (negative ? ~static_cast<std::uint64_t>(arg.signed_value) + 1
                                                : static_cast<std::uint64_t>(arg.signed_value));
      switch (verb) {
        case 'c':
          AppendCodePoint(out, magnitude);
          return;
        case 'q':
          AppendQuotedChar(out, magnitude);
          return;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
          // Integers are accepted by the float verbs, so 3 under "%.2f" prints "3.00". Beyond 2^53
          // the conversion to double may round.
          AppendFloatVerb(out,
                          arg.kind == FormatArg::Kind::kSigned ? static_cast<double>(arg.signed_value)
                                                               : static_cast<double>(arg.unsigned_value),
                          directive);
          return;
        default:
          AppendInteger(out, negative, magnitude, directive);
          return;
      }
    }
    case FormatArg::Kind::kFloat:
      if (verb == 'v' || verb == 's' || verb == 'd') {
        if (!std::signbit(arg.float_value) && std::isfinite(arg.float_value)) {
          if (directive.plus) out.push_back('+');
        }
        // A float widened to double shows digits it never had: 0.1f becomes 0.10000000149...
        // Narrowing it back selects the float overload.
        if (arg.single_precision) {
          AppendFloat(out, static_cast<float>(arg.float_value));
        } else {
          AppendFloat(out, arg.float_value);
        }
      } else {
        AppendFloatVerb(out, arg.float_value, directive);
      }
      return;
    case FormatArg::Kind::kPointer:
      if (arg.object == nullptr) {
        out.append("<nil>");
      } else {
        AppendPointer(out, arg.object);
      }
      return;
    case FormatArg::Kind::kOther:
      // Quoting and hex work on finished text, so the value is first rendered into a string of its
      // own.
      if (verb == 'q' || verb == 'x' || verb == 'X') {
        std::string text;
        arg.append(text, arg.object);
        if (verb == 'q') {
          AppendQuoted(out, text);
        } else {
          AppendHexBytes(out, text, verb == 'X');
        }
      } else if (verb == 'v' && directive.plus) {
        arg.append_with_names(out, arg.object);
      } else {
        arg.append(out, arg.object);
      }
      return;
  }
}

// Pads the text appended from `start` on to the width of the directive.
void Pad(std::string& out, std::size_t start, const Directive& directive, FormatArg::Kind kind) {
  if (directive.width < 0) return;
  // Width counts characters and not bytes, so "é" under "%3s" gets two blanks.
  std::size_t have = Utf8CharCount(std::string_view(out).substr(start));
  auto want = static_cast<std::size_t>(directive.width);
  if (have >= want) return;
  std::size_t missing = want - have;
  if (directive.minus) {
    out.append(missing, ' ');
    return;
  }
  // Left alignment has already returned, so it overrides the zero flag. Text, characters, bools
  // and pointers are padded with blanks even when zeros are asked for.
  if (directive.zero && IsNumericKind(kind)) {
    std::size_t at = start;
    // Zeros go behind the sign and the hex prefix: -42 under "%06d" gives "-00042", and 255 under
    // "%#08x" gives "0x0000ff".
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    if (out.compare(at, 2, "0x") == 0 || out.compare(at, 2, "0X") == 0) at += 2;
    out.insert(at, missing, '0');
    return;
  }
  out.insert(start, missing, ' ');
}

}  // namespace

void AppendInt(std::string& out, std::int64_t value) {
  // Twenty characters are the most needed, here for the smallest int64 with its sign and in
  // AppendUint for the largest uint64, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendUint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// JSON has no notation for NaN or the infinities, so they are written here and only finite values
// reach the JSON writer.
void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    AppendJsonDouble(out, value);
  }
}

void AppendFloat(std::string& out, float value) {
  if (std::isnan(value) || std::isinf(value)) {
    AppendFloat(out, static_cast<double>(value));
  } else {
    AppendJsonFloat(out, value);
  }
}

void AppendPointer(std::string& out, const void* pointer) {
  out.append("0x");
  AppendUnsignedInBase(out, reinterpret_cast<std::uintptr_t>(pointer), 16, false);
}

void AppendArg(std::string& out, const FormatArg& arg) { AppendOne(out, arg, Directive{}); }

// Arguments are consumed strictly from left to right, one per directive other than "%%". Too few
// give "%!d(MISSING)" in place of the value, and leftovers are listed at the end, as in "%!(EXTRA
// 1, 2)".
void AppendFormatted(std::string& out, std::string_view format, const FormatArg* args, std::size_t count) {
  std::size_t next_arg = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    Directive directive;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so "%05d"
    // leaves 5 for the width.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        directive.minus = true;
      } else if (c == '+') {
        directive.plus = true;
      } else if (c == '#') {
        directive.sharp = true;
      } else if (c == '0') {
        directive.zero = true;
      } else if (c == ' ') {
        directive.space = true;
      } else {
        break;
      }
    }
    // Leaves `target` alone when no digit follows, which keeps -1 as the sign that no number was
    // given.
    auto read_number = [&](int& target) {
      int value = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Stops growing at a million, so the int cannot overflow (9999999 is the highest value
        // reachable). The remaining digits are still consumed, or the next one would be taken for
        // the verb.
        if (value < 1000000) value = value * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) target = value;
      return any;
    };
    read_number(directive.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints no decimals.
      if (!read_number(directive.precision)) directive.precision = 0;
    }
    if (i >= n) {
      // The format ended inside a directive: "100%" gives "100%!(NOVERB)". The check for surplus
      // arguments below still runs.
      out.append("%!(NOVERB)");
      break;
    }
    directive.verb = format[i++];
    if (directive.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next_arg >= count) {
      out.append("%!");
      out.push_back(directive.verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = args[next_arg++];
    // Marks where this argument's text begins, so that Pad measures and shifts only that part of
    // `out`.
    std::size_t start = out.size();
    AppendOne(out, arg, directive);
    Pad(out, start, directive, arg.kind);
  }
  if (next_arg < count) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next_arg; k < count; ++k) {
      if (k != next_arg) out.append(", ");
      Directive plain;
      AppendOne(out, args[k], plain);
    }
    out.push_back(')');
  }
}

}  // namespace print_detail

// Writes `text` in double quotes with backslash escapes. Valid UTF-8 beyond ASCII is copied
// unchanged; control characters without a short escape become \x and two hex digits, such as \x01.
void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = Utf8SequenceLength(text.substr(i));
      if (len != 0) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        // Only the one bad byte is escaped and the scan resumes right behind it, so a valid
        // character after a broken sequence is still copied whole.
        out.append("\\x");
        out.push_back(kLowerHexDigits[c >> 4]);
        out.push_back(kLowerHexDigits[c & 0xf]);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(kLowerHexDigits[c >> 4]);
          out.push_back(kLowerHexDigits[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
        break;
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace vantor
