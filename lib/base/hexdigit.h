// Hexadecimal digits both ways: the digit characters for writing, and the value of one
// digit for reading (percent-escapes in URLs, forms and gRPC status messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantor {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for anything else.
constexpr int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace hex_detail {
// The two digits of every byte value.
struct Pairs {
  char digits[512];
};
inline constexpr Pairs kPairs = [] {
  Pairs pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs.digits[2 * b] = kLowerHexDigits[b >> 4];
    pairs.digits[2 * b + 1] = kLowerHexDigits[b & 0x0f];
  }
  return pairs;
}();
}  // namespace hex_detail

// Writes the 2 * `n` lower-case hex digits of `bytes` (the first byte first, its high
// digit first) to `out` and returns the end of what it wrote. Identifiers are written
// this way for every request (trace headers, log entries): with SSE2 eight bytes become
// sixteen digits in a few vector operations; other bytes take one look-up each.
inline char* WriteLowerHex(const std::uint8_t* bytes, std::size_t n, char* out) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i letter_offset = _mm_set1_epi8('a' - '0' - 10);
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
    const __m128i low = _mm_and_si128(v, low_nibble);
    const __m128i values = _mm_unpacklo_epi8(high, low);  // high, low digit of each byte in turn
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(values, nine), letter_offset);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi8(_mm_add_epi8(values, zero_digit), letters));
    out += 16;
  }
#endif
  for (; i < n; ++i) {
    std::memcpy(out, &hex_detail::kPairs.digits[2 * std::size_t{bytes[i]}], 2);
    out += 2;
  }
  return out;
}

}  // namespace vantor
