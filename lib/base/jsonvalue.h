// The JSON form of C++ values, written through a JsonWriter.
//
//   text                      a JSON string
//   bool, integers, floats    true/false, numbers (NaN and infinities fail the writer)
//   enumerations              their number
//   vantor::Error             its message as a string, null for success
//   std::chrono::duration     its compact text as a string ("1.5ms")
//   std::optional, pointers   the value, or null
//   maps                      an object, keys in their default text form
//   other ranges              an array
//   std::pair                 an array of two
//   types with String()       that text as a string
// A type can give itself a JSON form by a free function found by argument-dependent
// lookup: void WriteJson(JsonWriter& writer, const T& value).
#pragma once

#include <chrono>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/base/jsonwriter.h"
#include "lib/base/print.h"

namespace vantor {

namespace json_detail {
template <typename T>
concept HasWriteJson = requires(JsonWriter& writer, const T& value) {
  WriteJson(writer, value);
};
}  // namespace json_detail

// Writes the JSON form of `value` as the writer's next value.
template <typename T>
void WriteJsonValue(JsonWriter& writer, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
      writer.String(static_cast<const char*>(value));
    } else {
      writer.BeginArray();
      for (const auto& element : value) WriteJsonValue(writer, element);
      writer.EndArray();
    }
  } else if constexpr (json_detail::HasWriteJson<D>) {
    WriteJson(writer, value);
  } else if constexpr (std::is_same_v<D, char>) {
    writer.String(std::string_view(&value, 1));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (value == nullptr) {
      writer.Null();
    } else {
      writer.String(value);
    }
  } else if constexpr (kIsText<T>) {
    writer.String(std::string_view(value));
  } else if constexpr (std::is_same_v<D, bool>) {
    writer.Bool(value);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    writer.Int(value);
  } else if constexpr (std::is_integral_v<D>) {
    writer.Uint(value);
  } else if constexpr (std::is_same_v<D, float>) {
    writer.Float(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    writer.Double(static_cast<double>(value));
  } else if constexpr (std::is_enum_v<D>) {
    WriteJsonValue(writer, static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_same_v<D, Error>) {
    if (value) {
      writer.String(value.message());
    } else {
      writer.Null();
    }
  } else if constexpr (print_detail::IsDuration<D>::value || print_detail::HasStringMember<D> ||
                       print_detail::HasAppendText<D> || std::is_base_of_v<std::exception, D>) {
    std::string text;
    AppendValue(text, value);
    writer.String(text);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    writer.Null();
  } else if constexpr (std::is_pointer_v<D>) {
    if (value == nullptr) {
      writer.Null();
    } else {
      WriteJsonValue(writer, *value);
    }
  } else if constexpr (print_detail::IsOptional<D>::value) {
    if (value) {
      WriteJsonValue(writer, *value);
    } else {
      writer.Null();
    }
  } else if constexpr (print_detail::IsPair<D>::value) {
    writer.BeginArray();
    WriteJsonValue(writer, value.first);
    WriteJsonValue(writer, value.second);
    writer.EndArray();
  } else if constexpr (std::ranges::input_range<const D> && requires { typename D::mapped_type; }) {
    writer.BeginObject();
    std::string key;
    for (const auto& [k, mapped] : value) {
      key.clear();
      AppendValue(key, k);
      writer.Key(key);
      WriteJsonValue(writer, mapped);
    }
    writer.EndObject();
  } else if constexpr (std::ranges::input_range<const D>) {
    writer.BeginArray();
    for (const auto& element : value) WriteJsonValue(writer, element);
    writer.EndArray();
  } else {
    static_assert(sizeof(D) == 0, "no JSON form for this type; add WriteJson(JsonWriter&, const T&)");
  }
}

}  // namespace vantor
