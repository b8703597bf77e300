#include "lib/base/jsonwriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/base/hexdigit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/utf8.h"

namespace vantor {
namespace {

// Bytes that can be copied without looking further: printable ASCII other than the
// quote, the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = false;
  return table;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Where escaped text goes: a string that grows, or storage known to have room.
struct StringSink {
  std::string& out;
  void Append(const char* data, std::size_t size) { out.append(data, size); }
};
struct RoomSink {
  char* at;
  // Most pieces are short (a word between two escapes, an escape), so those are copied
  // with two fixed-size moves that may overlap instead of a call to memcpy.
  void Append(const char* data, std::size_t size) noexcept {
    if (size >= 8 && size <= 16) {
      std::memcpy(at, data, 8);
      std::memcpy(at + size - 8, data + size - 8, 8);
    } else if (size >= 4 && size < 8) {
      std::memcpy(at, data, 4);
      std::memcpy(at + size - 4, data + size - 4, 4);
    } else if (size < 4) {
      for (std::size_t k = 0; k < size; ++k) at[k] = data[k];
    } else {
      std::memcpy(at, data, size);
    }
    at += size;
  }
};

template <typename Sink>
void AppendUnicodeEscape(Sink& out, unsigned code) {
  char buf[6] = {'\\',
                 'u',
                 kLowerHexDigits[(code >> 12) & 0xf],
                 kLowerHexDigits[(code >> 8) & 0xf],
                 kLowerHexDigits[(code >> 4) & 0xf],
                 kLowerHexDigits[code & 0xf]};
  out.Append(buf, sizeof buf);
}

// The index of the first byte at or after `i` that is not plain, or `n`. Sixteen bytes
// at a time where the machine has SSE2 (every x86-64 does).
inline std::size_t SkipPlain(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed: bytes of 0x80 and above count as below 0x20 too, and they are not plain.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && kPlain[s[i]]) ++i;
  return i;
}

// The length of a well-formed two- or three-byte UTF-8 sequence at `s` (most non-ASCII
// text), or 0 when it is something else, which the full check then decides.
inline std::size_t CommonUtf8Length(const unsigned char* s, std::size_t left) noexcept {
  const unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (s[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  return 0;
}

}  // namespace

namespace {

template <typename Sink>
void EscapeInto(Sink& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (kPlain[c]) {
      i = SkipPlain(s, i + 1, n);
      continue;
    }
    if (c >= 0x80) {
      // Three-byte sequences back to back (most CJK text), stepped over in one loop:
      // leads E1, E3 to EC, EE and EF with two continuation bytes are always well formed
      // and never a line or paragraph separator (E0 and ED have restricted second bytes,
      // E2 holds the separators; those take the full path below).
      std::size_t j = i;
      while (n - j >= 3 && (s[j] & 0xF0) == 0xE0 && s[j] != 0xE0 && s[j] != 0xE2 && s[j] != 0xED &&
             (s[j + 1] & 0xC0) == 0x80 && (s[j + 2] & 0xC0) == 0x80)
        j += 3;
      if (j != i) {
        i = j;
        continue;
      }
      std::size_t len = CommonUtf8Length(s + i, n - i);
      if (len == 0) len = Utf8SequenceLength(text.substr(i));
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        out.Append(text.data() + start, i - start);
        AppendUnicodeEscape(out, s[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      out.Append(text.data() + start, i - start);
      out.Append("\\ufffd", 6);
      ++i;
      start = i;
      continue;
    }
    out.Append(text.data() + start, i - start);
    switch (c) {
      case '"':
        out.Append("\\\"", 2);
        break;
      case '\\':
        out.Append("\\\\", 2);
        break;
      case '\n':
        out.Append("\\n", 2);
        break;
      case '\r':
        out.Append("\\r", 2);
        break;
      case '\t':
        out.Append("\\t", 2);
        break;
      default:  // other control characters and < > &
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
    start = i;
  }
  out.Append(text.data() + start, n - start);
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text) {
  StringSink sink{out};
  EscapeInto(sink, text);
}

char* WriteJsonEscaped(char* out, std::string_view text) noexcept {
  RoomSink sink{out};
  EscapeInto(sink, text);
  return sink.at;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendJsonEscaped(out, text);
  out.push_back('"');
}

namespace {

// Fixed notation from 1e-6 up to 1e21, scientific outside it, always the shortest digits
// that read back as the same value of type T.
template <typename T>
bool AppendShortestNumber(std::string& out, T value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  const T magnitude = std::fabs(value);
  std::to_chars_result r;
  if (magnitude != 0 && (magnitude < T(1e-6) || magnitude >= T(1e21))) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // Shorten a two-digit negative exponent with a leading zero: 1e-07 -> 1e-7.
    char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
    if (e != nullptr && r.ptr - e == 4 && e[1] == '-' && e[2] == '0') {
      e[2] = e[3];
      --r.ptr;
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  }
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  return true;
}

std::string UnsupportedValueText(double value) {
  return std::string("json: unsupported value: ") +
         (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
}

}  // namespace

bool AppendJsonDouble(std::string& out, double value) { return AppendShortestNumber(out, value); }

bool AppendJsonFloat(std::string& out, float value) { return AppendShortestNumber(out, value); }

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_.push_back(',');
  }
  need_comma_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  if (need_comma_) out_.push_back(',');
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  need_comma_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::Double(double value) {
  BeforeValue();
  if (!AppendJsonDouble(out_, value)) {
    out_.append("null");
    if (error_.empty()) error_ = UnsupportedValueText(value);
  }
}

void JsonWriter::Float(float value) {
  BeforeValue();
  if (!AppendJsonFloat(out_, value)) {
    out_.append("null");
    if (error_.empty()) error_ = UnsupportedValueText(value);
  }
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

}  // namespace vantor
