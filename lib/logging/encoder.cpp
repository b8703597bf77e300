/*
 * Appends one log entry to the caller's buffer, either as a JSON object or as tab-separated text,
 * ending it with a line feed. Both forms take trace and span ids from the optional span and write
 * them in lower-case hex. Nothing is cleared first, so earlier contents of the buffer stay.
 */
#include "lib/logging/encoder.h"

#include "lib/base/hexdigit.h"
#include "lib/base/jsonwriter.h"

namespace vantor::logging {
namespace {

template <std::size_t N>
void AppendHexId(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  char buf[2 * N];
  WriteLowerHex(bytes.data(), N, buf);
  out.append(buf, sizeof buf);
}

bool HasTrace(const EntryFields& fields) { return fields.span != nullptr && fields.span->HasTraceId(); }
bool HasSpan(const EntryFields& fields) { return fields.span != nullptr && fields.span->HasSpanId(); }

}  // namespace

// A guess for reserving space, not an upper bound: 800 bytes of content count as 900, yet heavy
// escaping can need more.
std::size_t EstimateEntrySize(const EntryFields& fields, std::size_t content_size) noexcept {
  // Keys, quotes and separators take under 80 bytes; escaping may add a little.
  return 80 + fields.timestamp.size() + fields.level.size() + fields.duration.size() + 32 + 16 +
         content_size + content_size / 8;
}

void EncodeJsonEntry(std::string& out, const EntryFields& fields, std::string_view content,
                     bool content_is_json) {
  out.append(R"({"@timestamp":")");
  AppendJsonEscaped(out, fields.timestamp);
  out.append(R"(","level":")");
  AppendJsonEscaped(out, fields.level);
  out.push_back('"');
  if (!fields.duration.empty()) {
    out.append(R"(,"duration":")");
    AppendJsonEscaped(out, fields.duration);
    out.push_back('"');
  }
  out.append(R"(,"content":)");
  // JSON content goes in verbatim, so it must already be one complete value; otherwise the whole
  // entry stops being valid JSON.
  if (content_is_json) {
    out.append(content);
  } else {
    AppendJsonString(out, content);
  }
  if (HasTrace(fields)) {
    out.append(R"(,"trace":")");
    AppendHexId(out, fields.span->trace_id);
    out.push_back('"');
  }
  if (HasSpan(fields)) {
    out.append(R"(,"span":")");
    AppendHexId(out, fields.span->span_id);
    out.push_back('"');
  }
  out.append("}\n");
}

void EncodePlainEntry(std::string& out, const EntryFields& fields, std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  out.append(fields.timestamp);
  out.push_back('\t');
  out.append(fields.level);
  out.push_back('\t');
  // Missing values still get their tab, which keeps content in the sixth column whether or not
  // there is a duration or span.
  if (fields.with_context) {
    out.append(fields.duration);
    out.push_back('\t');
    if (HasTrace(fields)) AppendHexId(out, fields.span->trace_id);
    out.push_back('\t');
    if (HasSpan(fields)) AppendHexId(out, fields.span->span_id);
    out.push_back('\t');
  }
  out.append(content);
  out.push_back('\n');
}

}  // namespace vantor::logging
