// A streaming JSON writer that appends compact JSON text (no white space) to one string.
//
// Strings are escaped the way the gateway writes every JSON text: the standard escapes,
// "<", ">" and "&" as \u003c, \u003e and \u0026 (safe inside HTML), U+2028 and U+2029 as
// \u2028 and \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor {

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the escaped body of `text` without the surrounding quotes.
void AppendJsonEscaped(std::string& out, std::string_view text);

// The most bytes the escaped body of a text of `size` bytes can take (every byte written
// as a six-byte \u escape).
constexpr std::size_t MaxJsonEscapedSize(std::size_t size) noexcept { return 6 * size; }

// Writes the escaped body of `text` to `out`, which has room for
// MaxJsonEscapedSize(text.size()) bytes, and returns the end of what it wrote.
char* WriteJsonEscaped(char* out, std::string_view text) noexcept;

// Appends `value` as a JSON number in its shortest exact form ("1.5", "1e+21", "0").
// Returns false and appends nothing when the value is NaN or infinite (not JSON).
bool AppendJsonDouble(std::string& out, double value);

// The same for a single-precision value, in its shortest single-precision form ("0.1").
bool AppendJsonFloat(std::string& out, float value);

// Writes one JSON value into `out`. Commas and colons are placed by the writer; the
// caller keeps the structure balanced (every Begin has its End, every Key a value).
// Nothing is ever removed from `out`: a failed writer leaves what it wrote so far.
class JsonWriter final {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // An object key; the next call writes its value.
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // A NaN or infinite value writes null and marks the writer failed (see Failed()).
  void Double(double value);
  // A single-precision number in its shortest single-precision form; fails like Double.
  void Float(float value);
  void Bool(bool value);
  void Null();
  // A value that is already valid JSON text, copied as it is.
  void Raw(std::string_view json);
  // Places what comes before the next value (a comma) and returns the output, to which
  // the caller then appends one complete JSON value of its own making.
  std::string& RawValue() {
    BeforeValue();
    return out_;
  }

  // True when a value could not be represented in JSON; ErrorText() says why.
  bool Failed() const noexcept { return !error_.empty(); }
  const std::string& ErrorText() const noexcept { return error_; }

 private:
  void BeforeValue();

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::string error_;
};

}  // namespace vantor
