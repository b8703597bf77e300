// UTF-8 checks shared by the text encoders.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantor {

// Length (2 to 4) of the valid multi-byte UTF-8 sequence at the start of `text`, or 0
// when it does not start with one (ASCII, a stray continuation byte, an overlong form,
// a surrogate half, a value above U+10FFFF, or a truncated sequence).
std::size_t Utf8SequenceLength(std::string_view text) noexcept;

// True when all of `text` is valid UTF-8.
bool ValidUtf8(std::string_view text) noexcept;

// Number of characters in `text`, counting each invalid byte as one.
std::size_t Utf8CharCount(std::string_view text) noexcept;

}  // namespace vantor
