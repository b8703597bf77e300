/*
 * Validates and counts UTF-8 text, with one function judging a multi-byte sequence and two loops
 * walking whole strings. The loops step over ASCII themselves, because the sequence check answers
 * 0 for it just as for invalid input.
 */
#include "lib/base/utf8.h"

namespace vantor {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t avail = text.size();
  if (avail == 0) return 0;
  unsigned char c = s[0];
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2 and they fall
  // through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return (avail >= 2 && IsContinuation(s[1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !IsContinuation(s[1]) || !IsContinuation(s[2])) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && s[1] > 0x9F) return 0;  // surrogate halves
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !IsContinuation(s[1]) || !IsContinuation(s[2]) || !IsContinuation(s[3])) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && s[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool ValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t Utf8CharCount(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : Utf8SequenceLength(text.substr(i));
    // An invalid byte still advances by one, so the loop ends: E2 82 41 counts as three
    // characters.
    i += len == 0 ? 1 : len;
  }
  return count;
}

}  // namespace vantor
