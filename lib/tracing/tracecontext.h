// The W3C Trace Context headers: "traceparent" and "tracestate".
//
// traceparent is "<version>-<trace id>-<parent id>-<flags>" in lower-case hexadecimal.
// Version 00 must be exactly that long. A higher version (but not ff) is read as far as
// the fields of version 00 go, and may carry more after a "-". Upper-case digits,
// all-zero identifiers and anything malformed make the value invalid, and the caller
// starts a new trace instead. Of the flags only "sampled" (01) is kept.
//
// tracestate is a list of "key=value" members separated by ",". Members that are not
// well formed, and any member whose key came before, are dropped; so is every member
// after the 32nd. When the kept list is longer than 512 characters, members longer than
// 128 characters go first, then members from the end, until it fits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/context.h"

namespace vantor::tracing {

inline constexpr std::size_t kTraceparentSize = 55;
inline constexpr std::size_t kMaxTracestateMembers = 32;
inline constexpr std::size_t kMaxTracestateSize = 512;

// Reads a traceparent value (surrounding blanks and tabs are ignored). On success sets
// the identifiers and flags of `out` and marks it remote; returns false, leaving `out`
// unchanged, when the value is invalid.
bool ParseTraceparent(std::string_view value, SpanContext& out) noexcept;

// Writes the traceparent of `span` (version 00) into `out`.
void FormatTraceparent(const SpanContext& span, char (&out)[kTraceparentSize]) noexcept;

// Collects the members of one or more tracestate values (several header lines form one
// list, in order) under the rules above.
class TracestateParser final {
 public:
  // Adds the members of one header value.
  void Add(std::string_view value);
  // The resulting list, members joined by ","; empty when no member was kept. Moves the
  // text out; the parser is empty afterwards.
  std::string Finish();

 private:
  struct Member {
    std::size_t offset;
    std::size_t size;
    std::size_t key_size;
  };
  bool HasKey(std::string_view key) const noexcept;

  std::string text_;  // kept members, back to back
  Member members_[kMaxTracestateMembers];
  std::size_t count_ = 0;
};

// True when `key` is a valid tracestate key, `value` a valid tracestate value.
bool ValidTracestateKey(std::string_view key) noexcept;
bool ValidTracestateValue(std::string_view value) noexcept;

}  // namespace vantor::tracing
