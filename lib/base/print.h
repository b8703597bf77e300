// Text forms of values: the default text form, the print rule that joins several values
// into one message, and printf-style formatting with the gateway's format verbs.
//
// Default text form of a value:
//   text (std::string, std::string_view, C strings, char)  as it is
//   bool                                                   "true" / "false"
//   integers, enumerations                                 decimal
//   floating point                                         shortest exact form ("1.5", "1e+21", "NaN",
//   "+Inf") vantor::Error                                          its message ("<nil>" for success)
//   std::exception                                         what()
//   std::chrono::duration                                  compact duration text ("1.5ms", see
//   durationtext.h) std::optional                                          the value, or "<nil>" pointers
//   "0x" and hexadecimal address, "<nil>" when null maps "map[k:v k:v]" other ranges "[a b c]" std::pair "{a
//   b}"
// A type can give itself a form by a free function found by argument-dependent lookup,
//   void AppendText(std::string& out, const T& value);
// or by a member `String()` returning text. For %+v (the form with field names) a type
// can add `void AppendTextWithNames(std::string& out, const T& value)`; without it %+v
// writes the default form.
//
// The print rule: every value in its default text form, with one blank between two
// neighbours only when neither of them is text.
//
// Format verbs (printf style, with flags "-+ 0#", width and precision):
//   %v default form, %+v with field names, %s text (precision truncates), %q double-quoted
//   text with backslash escapes (a char in single quotes), %d decimal, %x %X hexadecimal
//   (of integers, or of the bytes of text), %o octal, %b binary, %c character, %f %F %e
//   %E %g %G floating point (precision default 6 for f and e), %t true/false, %p pointer,
//   %% a percent sign. A verb that does not fit its value writes the default form. A
//   missing value writes "%!v(MISSING)", surplus values "%!(EXTRA v, ...)" at the end.
// Formatting never throws for a bad format; it only throws std::bad_alloc.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/base/durationtext.h"
#include "lib/base/error.h"

namespace vantor {

// True for the types the print rule treats as text.
template <typename T>
inline constexpr bool kIsText =
    std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*> ||
    std::is_same_v<std::decay_t<T>, char>;

namespace print_detail {

void AppendInt(std::string& out, std::int64_t value);
void AppendUint(std::string& out, std::uint64_t value);
void AppendFloat(std::string& out, double value);
void AppendFloat(std::string& out, float value);
void AppendPointer(std::string& out, const void* pointer);

template <typename T>
concept HasAppendText = requires(std::string& out, const T& value) {
  AppendText(out, value);
};
template <typename T>
concept HasAppendTextWithNames = requires(std::string& out, const T& value) {
  AppendTextWithNames(out, value);
};
template <typename T>
concept HasStringMember = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string_view>;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace print_detail

// Appends the default text form of `value` to `out`.
template <typename T>
void AppendValue(std::string& out, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
      out.append(static_cast<const char*>(value));
    } else {
      AppendValue(out, std::span(value));
    }
  } else if constexpr (std::is_same_v<D, char>) {
    out.push_back(value);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (value != nullptr) out.append(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && kIsText<T>) {
    out.append(std::string_view(value));
  } else if constexpr (std::is_same_v<D, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    print_detail::AppendInt(out, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<D>) {
    print_detail::AppendUint(out, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<D, float>) {
    print_detail::AppendFloat(out, value);
  } else if constexpr (std::is_floating_point_v<D>) {
    print_detail::AppendFloat(out, static_cast<double>(value));
  } else if constexpr (print_detail::HasAppendText<D>) {
    AppendText(out, value);
  } else if constexpr (std::is_enum_v<D>) {
    AppendValue(out, static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_same_v<D, Error>) {
    out.append(value ? std::string_view(value.message()) : std::string_view("<nil>"));
  } else if constexpr (print_detail::HasStringMember<D>) {
    out.append(std::string_view(value.String()));
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    out.append(value.what());
  } else if constexpr (print_detail::IsDuration<D>::value) {
    AppendDurationText(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    out.append("<nil>");
  } else if constexpr (std::is_pointer_v<D>) {
    if (value == nullptr) {
      out.append("<nil>");
    } else {
      print_detail::AppendPointer(out, static_cast<const void*>(value));
    }
  } else if constexpr (print_detail::IsOptional<D>::value) {
    if (value) {
      AppendValue(out, *value);
    } else {
      out.append("<nil>");
    }
  } else if constexpr (print_detail::IsPair<D>::value) {
    out.push_back('{');
    AppendValue(out, value.first);
    out.push_back(' ');
    AppendValue(out, value.second);
    out.push_back('}');
  } else if constexpr (std::ranges::input_range<const D> && requires { typename D::mapped_type; }) {
    out.append("map[");
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, key);
      out.push_back(':');
      AppendValue(out, mapped);
    }
    out.push_back(']');
  } else if constexpr (std::ranges::input_range<const D>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, element);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(D) == 0,
                  "no default text form for this type; add AppendText(std::string&, const T&)");
  }
}

// Appends the form with field names (%+v) of `value`: AppendTextWithNames when the type
// has one, else the default text form.
template <typename T>
void AppendValueWithNames(std::string& out, const T& value) {
  if constexpr (print_detail::HasAppendTextWithNames<std::decay_t<T>>) {
    AppendTextWithNames(out, value);
  } else {
    AppendValue(out, value);
  }
}

// Appends the values joined by the print rule.
template <typename... Args>
void AppendPrint(std::string& out, const Args&... args) {
  [[maybe_unused]] bool previous_is_text = true;  // no blank before the first value
  (
      [&] {
        constexpr bool is_text = kIsText<Args>;
        if (!is_text && !previous_is_text) out.push_back(' ');
        AppendValue(out, args);
        previous_is_text = is_text;
      }(),
      ...);
}

// The values joined by the print rule.
template <typename... Args>
std::string Print(const Args&... args) {
  std::string out;
  AppendPrint(out, args...);
  return out;
}

// One argument of a format, without copying it.
struct FormatArg {
  enum class Kind : std::uint8_t { kText, kChar, kBool, kSigned, kUnsigned, kFloat, kPointer, kOther };
  Kind kind = Kind::kOther;
  std::string_view text;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  bool single_precision = false;  // kFloat: a float, shown in its shortest float form
  const void* object = nullptr;
  void (*append)(std::string&, const void*) = nullptr;             // default form (kOther)
  void (*append_with_names)(std::string&, const void*) = nullptr;  // %+v form (kOther)
};

namespace print_detail {

template <typename T>
void AppendErased(std::string& out, const void* object) {
  AppendValue(out, *static_cast<const T*>(object));
}
template <typename T>
void AppendErasedWithNames(std::string& out, const void* object) {
  AppendValueWithNames(out, *static_cast<const T*>(object));
}

template <typename T>
FormatArg MakeFormatArg(const T& value) {
  using D = std::decay_t<T>;
  FormatArg arg;
  if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    arg.kind = FormatArg::Kind::kText;
    arg.text = static_cast<const char*>(value);
  } else if constexpr (std::is_array_v<T>) {
    arg.kind = FormatArg::Kind::kOther;
    arg.object = &value;
    arg.append = &AppendErased<T>;
    arg.append_with_names = &AppendErased<T>;
  } else if constexpr (std::is_same_v<D, char>) {
    arg.kind = FormatArg::Kind::kChar;
    arg.signed_value = static_cast<unsigned char>(value);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    arg.kind = FormatArg::Kind::kText;
    if (value != nullptr) arg.text = value;
  } else if constexpr (kIsText<T>) {
    arg.kind = FormatArg::Kind::kText;
    arg.text = std::string_view(value);
  } else if constexpr (std::is_same_v<D, bool>) {
    arg.kind = FormatArg::Kind::kBool;
    arg.signed_value = value ? 1 : 0;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    arg.kind = FormatArg::Kind::kSigned;
    arg.signed_value = value;
  } else if constexpr (std::is_integral_v<D>) {
    arg.kind = FormatArg::Kind::kUnsigned;
    arg.unsigned_value = value;
  } else if constexpr (std::is_floating_point_v<D>) {
    arg.kind = FormatArg::Kind::kFloat;
    arg.float_value = static_cast<double>(value);
    arg.single_precision = std::is_same_v<D, float>;
  } else if constexpr (std::is_enum_v<D> && !HasAppendText<D>) {
    return MakeFormatArg(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_pointer_v<D> && !HasAppendText<D>) {
    arg.kind = FormatArg::Kind::kPointer;
    arg.object = static_cast<const void*>(value);
  } else {
    arg.kind = FormatArg::Kind::kOther;
    arg.object = &value;
    arg.append = &AppendErased<D>;
    arg.append_with_names = &AppendErasedWithNames<D>;
  }
  return arg;
}

void AppendFormatted(std::string& out, std::string_view format, const FormatArg* args, std::size_t count);

// Appends the default text form of an erased argument (as %v does).
void AppendArg(std::string& out, const FormatArg& arg);

}  // namespace print_detail

// Appends `format` with its verbs replaced by the arguments (see the verbs above).
template <typename... Args>
void AppendSprintf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    print_detail::AppendFormatted(out, format, nullptr, 0);
  } else {
    const FormatArg erased[] = {print_detail::MakeFormatArg(args)...};
    print_detail::AppendFormatted(out, format, erased, sizeof...(Args));
  }
}

// `format` with its verbs replaced by the arguments.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  AppendSprintf(out, format, args...);
  return out;
}

// Appends `text` in double quotes with backslash escapes (\a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 as \xNN); valid multi-byte characters stay.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace vantor
