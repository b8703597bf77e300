// The two encodings of one log entry: a JSON object per line, or tab-separated text.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"

namespace vantor::logging {

// Everything of an entry but its content.
struct EntryFields {
  std::string_view timestamp;
  std::string_view level;
  // An entry of a context logger: plain text has six columns (duration, trace and span
  // columns stay even when empty); JSON writes "duration", "trace" and "span" when set.
  bool with_context = false;
  std::string_view duration;
  const SpanContext* span = nullptr;  // null or all-zero identifiers: no trace and span
};

// Bytes an entry with a content of `content_size` bytes is likely to need, so that one
// reservation covers it.
std::size_t EstimateEntrySize(const EntryFields& fields, std::size_t content_size) noexcept;

// Appends {"@timestamp":..,"level":..,"duration":..,"content":..,"trace":..,"span":..}
// and a line feed; optional keys only when not empty. `content` is text to be escaped, or
// with `content_is_json` already a JSON value.
void EncodeJsonEntry(std::string& out, const EntryFields& fields, std::string_view content,
                     bool content_is_json = false);

// Appends timestamp, level[, duration, trace, span], content, separated by tabs, and one
// line feed (line feeds at the end of the content are dropped, so there is exactly one).
void EncodePlainEntry(std::string& out, const EntryFields& fields, std::string_view content);

}  // namespace vantor::logging
