/*
 * Reads and writes the traceparent and tracestate header values. A traceparent is checked by
 * length and fixed positions, decoded into a local context and copied to the caller's only when
 * everything is valid. For tracestate, TracestateParser gathers valid members over one or more Add
 * calls into a single text buffer with an index of offsets. Finish then drops members until the
 * joined list fits, returns it and resets the parser for another list.
 */
#include "lib/tracing/tracecontext.h"

#include <algorithm>
#include <cstring>

#include "lib/base/hexdigit.h"

namespace vantor::tracing {
namespace {

// Narrows the view without copying; text made of blanks alone becomes empty.
std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 0..15 for '0'-'9' and 'a'-'f'; -1 otherwise (upper case is not allowed here).
int LowerHex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes 2*N lower-case hex digits into `out`; false when one is not a digit.
template <std::size_t N>
bool DecodeHex(std::string_view text, std::array<std::uint8_t, N>& out) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    // The text is indexed without a length check, so the caller must pass at least 2*N characters.
    const int high = LowerHex(text[2 * i]);
    const int low = LowerHex(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "af" gives 10 << 4 | 15 = 175. Bytes written before a bad
    // digit stay in `out`, so it must not be used after a false return.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool IsLcAlpha(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }
// The characters allowed after the first one of a key part. '@' is not among them, so a second '@'
// in a key makes it invalid.
bool IsKeyChar(char c) noexcept {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

}  // namespace

bool ParseTraceparent(std::string_view value, SpanContext& out) noexcept {
  value = TrimBlanks(value);
  // Must come first: the fixed indexes below reach up to 54.
  if (value.size() < kTraceparentSize) return false;
  const int version_high = LowerHex(value[0]);
  const int version_low = LowerHex(value[1]);
  if (version_high < 0 || version_low < 0) return false;
  const int version = version_high << 4 | version_low;
  if (version == 0xff) return false;
  // Version 00 must end right after the flags. A higher version may go on, but only after a '-' at
  // index 55, which exists because the size is then over 55.
  if (version == 0 && value.size() != kTraceparentSize) return false;
  if (value.size() > kTraceparentSize && value[kTraceparentSize] != '-') return false;
  // The positions follow from the field widths: 2 for the version, 3 + 32 = 35 after the trace id,
  // 36 + 16 = 52 after the parent id.
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return false;

  // Decoding goes to locals because DecodeHex can fail half-way and `out` has to stay unchanged on
  // failure.
  SpanContext parsed;
  std::array<std::uint8_t, 1> flags{};
  if (!DecodeHex(value.substr(3, 32), parsed.trace_id) || !DecodeHex(value.substr(36, 16), parsed.span_id) ||
      !DecodeHex(value.substr(53, 2), flags)) {
    return false;
  }
  if (AllZero(parsed.trace_id) || AllZero(parsed.span_id)) return false;
  out.trace_id = parsed.trace_id;
  out.span_id = parsed.span_id;
  // Other flag bits are dropped: 03 becomes 1 and 02 becomes 0. The trace_state of `out` is not
  // touched.
  out.trace_flags = flags[0] & 0x01;
  out.remote = true;
  return true;
}

// Fills the array exactly, 3 + 32 + 1 + 16 + 1 + 2 = 55 characters, with no terminating zero, so
// readers must use the size. WriteLowerHex returns the position after its last digit.
void FormatTraceparent(const SpanContext& span, char (&out)[kTraceparentSize]) noexcept {
  char* p = out;
  *p++ = '0';
  *p++ = '0';
  *p++ = '-';
  p = WriteLowerHex(span.trace_id.data(), span.trace_id.size(), p);
  *p++ = '-';
  p = WriteLowerHex(span.span_id.data(), span.span_id.size(), p);
  *p++ = '-';
  *p++ = '0';
  *p = (span.trace_flags & 0x01) != 0 ? '1' : '0';
}

bool ValidTracestateKey(std::string_view key) noexcept {
  const std::size_t at = key.find('@');
  if (at == std::string_view::npos) {
    // simple-key: lcalpha 0*255(lcalpha / DIGIT / "_" / "-" / "*" / "/")
    if (key.empty() || key.size() > 256 || !IsLcAlpha(key[0])) return false;
    return std::all_of(key.begin() + 1, key.end(), IsKeyChar);
  }
  // multi-tenant-key: tenant-id "@" system-id
  const std::string_view tenant = key.substr(0, at);
  const std::string_view system = key.substr(at + 1);
  // Unlike a simple key, a tenant may start with a digit. The limits add up to the same total: 241
  // + 1 + 14 = 256.
  if (tenant.empty() || tenant.size() > 241 || !(IsLcAlpha(tenant[0]) || IsDigit(tenant[0]))) return false;
  if (!std::all_of(tenant.begin() + 1, tenant.end(), IsKeyChar)) return false;
  if (system.empty() || system.size() > 14 || !IsLcAlpha(system[0])) return false;
  return std::all_of(system.begin() + 1, system.end(), IsKeyChar);
}

bool ValidTracestateValue(std::string_view value) noexcept {
  // 0*255(chr) nblk-chr, chr = %x20 / nblk-chr, nblk-chr = %x21-2B / %x2D-3C / %x3E-7E
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  // Blanks inside a value are fine, but not at its end. Bytes from 0x80 up fail whether char is
  // signed (negative) or unsigned (above 0x7e).
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

bool TracestateParser::HasKey(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    // Keys are found by offset in text_ and not by stored views, which would dangle when an append
    // reallocates the text.
    if (std::string_view(text_).substr(members_[i].offset, members_[i].key_size) == key) return true;
  }
  return false;
}

void TracestateParser::Add(std::string_view value) {
  // count_ lives on between calls, so the limit covers all header lines together. Dropped members
  // do not count towards it.
  while (!value.empty() && count_ < kMaxTracestateMembers) {
    const std::size_t comma = value.find(',');
    const std::string_view member = TrimBlanks(value.substr(0, comma));
    // Moves past the member before any `continue`, so the loop always advances.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (member.empty()) continue;  // empty members are allowed and carry nothing
    const std::size_t equals = member.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = member.substr(0, equals);
    // The key ends at the first '=', so a second one falls in the value and makes it invalid.
    // HasKey sees kept members only: an invalid member does not block a later valid one with the
    // same key.
    if (!ValidTracestateKey(key) || !ValidTracestateValue(member.substr(equals + 1)) || HasKey(key)) continue;
    // The offset is the text size before the append, so this line has to come first.
    members_[count_++] = Member{text_.size(), member.size(), key.size()};
    text_.append(member);
  }
}

std::string TracestateParser::Finish() {
  // Joined length: the members plus one comma between two neighbours.
  auto joined_size = [&](const bool* keep) {
    std::size_t size = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!keep[i]) continue;
      size += members_[i].size;
      ++kept;
    }
    // The test for zero keeps the unsigned `kept - 1` from wrapping. Sizes 3 and 5 give 8 + 2 - 1
    // = 9.
    return kept > 0 ? size + kept - 1 : 0;
  };
  bool keep[kMaxTracestateMembers];
  std::fill(keep, keep + count_, true);
  if (joined_size(keep) > kMaxTracestateSize) {
    // The size is measured again before each removal, so long members go from the front only until
    // the list fits. Sizes 300, 100 and 200 join to 602; dropping the first leaves 301, and the
    // 200 stays.
    for (std::size_t i = 0; i < count_ && joined_size(keep) > kMaxTracestateSize; ++i) {
      if (members_[i].size > 128) keep[i] = false;
    }
    // Counts down with i - 1 as the index because an unsigned i cannot go below 0. For 32 members
    // of 20 characters, 671 joined, each removal saves 21, so the last 8 go and 503 remain.
    for (std::size_t i = count_; i > 0 && joined_size(keep) > kMaxTracestateSize; --i) keep[i - 1] = false;
  }

  std::string out;
  const std::size_t size = joined_size(keep);
  if (size > 0) {
    out.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) {
      if (!keep[i]) continue;
      if (!out.empty()) out.push_back(',');
      out.append(text_, members_[i].offset, members_[i].size);
    }
  }
  // Resetting count_ puts the old entries of members_ out of reach, so the next Add starts a new
  // list.
  text_.clear();
  count_ = 0;
  return out;
}

}  // namespace vantor::tracing
