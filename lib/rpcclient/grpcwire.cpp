/*
 * Converts between C++ values and the text or byte forms a gRPC call uses on HTTP/2. The functions
 * are independent of each other and keep no state. Bad input from the peer does not throw: it is
 * copied through, or reported as an empty optional.
 */
#include "lib/rpcclient/grpcwire.h"

#include <algorithm>
#include <charconv>

#include "lib/base/hexdigit.h"
#include "lib/rpcclient/status.h"

namespace vantor::rpcclient {

// The zero flag means "not compressed". A length of 300 gives the bytes 0, 0, 0, 1, 44; `out`
// needs room for all five.
void WriteMessagePrefix(char* out, std::uint32_t length) noexcept {
  out[0] = 0;
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
}

// Tries the units from the finest up and takes the first whose rounded-up value fits in eight
// digits. 100,000,001 ns is too long in nanoseconds, so it becomes "100001u", slightly more than
// asked.
std::string EncodeTimeout(std::chrono::nanoseconds remaining) {
  constexpr std::int64_t kMaxValue = 99'999'999;
  struct Unit {
    std::int64_t nanos;
    char name;
  };
  constexpr Unit kUnits[] = {{1, 'n'},
                             {1'000, 'u'},
                             {1'000'000, 'm'},
                             {1'000'000'000, 'S'},
                             {60'000'000'000, 'M'},
                             {3'600'000'000'000, 'H'}};
  // Time that is already used up is sent as "1n", not as zero or a negative number.
  const std::int64_t nanos = std::max<std::int64_t>(remaining.count(), 1);
  for (const Unit& unit : kUnits) {
    const std::int64_t value = (nanos + unit.nanos - 1) / unit.nanos;
    if (value <= kMaxValue) return std::to_string(value) + unit.name;
  }
  return std::to_string(kMaxValue) + 'H';
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign. "a%20b" becomes "a b", while "%zz" or
    // a trailing "%4" is copied character by character.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<int> ParseStatusValue(std::string_view text) noexcept {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use and accepts a minus sign, so "12x" is
  // caught by the end check and "-1" by the sign check. Overflow arrives as an error code.
  if (text.empty() || ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

// Statuses without a case of their own, 200 included, become Unknown.
int CodeFromHttpStatus(int http_status) noexcept {
  switch (http_status) {
    case 400:
      return static_cast<int>(Code::kInternal);
    case 401:
      return static_cast<int>(Code::kUnauthenticated);
    case 403:
      return static_cast<int>(Code::kPermissionDenied);
    case 404:
      return static_cast<int>(Code::kUnimplemented);
    case 429:
    case 502:
    case 503:
    case 504:
      return static_cast<int>(Code::kUnavailable);
    default:
      return static_cast<int>(Code::kUnknown);
  }
}

bool IsBinaryKey(std::string_view key) noexcept { return key.ends_with("-bin"); }

std::string Base64NoPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Room for the padded length, which is an upper bound for the unpadded text.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters and two bytes give three, with the missing bits as
  // zeros: "M" becomes "TQ" and "Ma" becomes "TWE".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

}  // namespace vantor::rpcclient
