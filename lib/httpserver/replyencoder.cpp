/*
 * Builds the head of one reply as text in a single buffer, which the caller takes and clears. The
 * calls build on each other: Reset, WriteStatus, Frame, then EndHead. WriteStatus copies the
 * handler's headers and notes facts about them, from which Frame picks the body's framing and
 * EndHead the connection line.
 */
#include "lib/httpserver/replyencoder.h"

#include "lib/base/hexdigit.h"
#include "lib/httpserver/statustext.h"

namespace vantor::httpserver {
namespace {

void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    // Digits come out lowest first and are appended in reverse: 503 is stored as 3, 0, 5. The loop
    // body runs once even for 0, and 64 bits need at most 20 digits.
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void AppendHex(std::string& out, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    // One digit per four bits, lowest first: 26 gives "a", then "1", appended as "1a".
    digits[n++] = kLowerHexDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void ReplyEncoder::Reset(int proto_minor, bool head_request) noexcept {
  head_.clear();
  proto_minor_ = proto_minor;
  status_ = 0;
  head_request_ = head_request;
  facts_ = ReplyHeaderFacts();
}

void ReplyEncoder::WriteStatus(int status, const HeaderMap& header) {
  status_ = status;
  head_.append("HTTP/1.1 ");
  AppendDecimal(head_, static_cast<std::uint64_t>(status));
  head_.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    head_.append("status code ");
    AppendDecimal(head_, static_cast<std::uint64_t>(status));
  } else {
    head_.append(text);
  }
  head_.append("\r\n");
  ReplyHeaderFilter filter(status, WireProtocol::kHttp1);
  for (const auto& [name, value] : header) {
    if (filter.Forward(name, value)) AppendHeaderLine(name, value);
  }
  // Read only after the loop, since each forwarded header may still change the facts.
  facts_ = filter.Facts();
}

Framing ReplyEncoder::Frame(bool final, std::uint64_t body_size, std::string_view body_start,
                            std::string_view date) {
  const std::string_view content_type = ImpliedContentType(facts_, status_, body_size, body_start);
  if (!content_type.empty()) AppendHeaderLine("Content-Type", content_type);
  if (!facts_.has_date) AppendHeaderLine("Date", date);
  if (!StatusAllowsBody(status_)) return Framing::kNone;
  // WriteStatus has already written the handler's own Content-Length line, so nothing is added
  // here.
  if (facts_.declared_length >= 0) return Framing::kLength;
  if (final) {
    // A HEAD reply without body bytes cannot tell the size of the body it stands for.
    const std::int64_t length = ImpliedContentLength(facts_, status_, true, head_request_, body_size);
    if (length < 0) return Framing::kNone;
    head_.append("Content-Length: ");
    AppendDecimal(head_, static_cast<std::uint64_t>(length));
    head_.append("\r\n");
    return Framing::kLength;
  }
  // HTTP/1.0 has no chunked coding, so there the end of the connection marks the end of the body.
  if (proto_minor_ >= 1) {
    head_.append("Transfer-Encoding: chunked\r\n");
    return Framing::kChunked;
  }
  return Framing::kUntilClose;
}

void ReplyEncoder::EndHead(bool close) {
  if (close) {
    // A handler's "Connection: close" is already in the head; adding it again would duplicate the
    // line.
    if (!facts_.wants_close) head_.append("Connection: close\r\n");
  } else if (proto_minor_ == 0) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

void ReplyEncoder::AppendChunkSize(std::string& out, std::size_t size) {
  AppendHex(out, size);
  out.append("\r\n");
}

void ReplyEncoder::AppendHeaderLine(std::string_view name, std::string_view value) {
  head_.append(name).append(": ");
  AppendHeaderValue(head_, value);
  head_.append("\r\n");
}

}  // namespace vantor::httpserver
