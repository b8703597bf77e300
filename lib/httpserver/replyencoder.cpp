#include "lib/httpserver/replyencoder.h"

#include <algorithm>
#include <cstring>

#include "lib/base/hexdigit.h"
#include "lib/httpserver/sniff.h"
#include "lib/httpserver/statustext.h"

namespace vantor::httpserver {
namespace {

void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void AppendHex(std::string& out, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = kLowerHexDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// A non-negative decimal Content-Length set by a handler; -1 when invalid.
std::int64_t ParseLength(std::string_view text) noexcept {
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool HasToken(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (HeaderNameEquals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void ReplyEncoder::Reset(int proto_minor, bool head_request) noexcept {
  head_.clear();
  proto_minor_ = proto_minor;
  status_ = 0;
  declared_ = -1;
  head_request_ = head_request;
  has_content_type_ = false;
  has_date_ = false;
  handler_close_ = false;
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
  for (const auto& [name, value] : header) {
    if (HeaderNameEquals(name, "Transfer-Encoding")) continue;
    if (HeaderNameEquals(name, "Content-Length")) {
      std::int64_t length = ParseLength(value);
      if (length < 0 || declared_ >= 0) continue;
      declared_ = length;
    } else if (HeaderNameEquals(name, "Content-Type")) {
      has_content_type_ = true;
    } else if (HeaderNameEquals(name, "Date")) {
      has_date_ = true;
    } else if (HeaderNameEquals(name, "Connection")) {
      handler_close_ = handler_close_ || HasToken(value, "close");
    }
    AppendHeaderLine(name, value);
  }
  if (!StatusAllowsBody(status_)) declared_ = -1;
}

Framing ReplyEncoder::Frame(bool final, std::uint64_t body_size, std::string_view body_start,
                            std::string_view date) {
  const bool body_allowed = StatusAllowsBody(status_);
  if (body_allowed && !has_content_type_ && body_size > 0)
    AppendHeaderLine("Content-Type", DetectContentType(body_start));
  if (!has_date_) AppendHeaderLine("Date", date);
  if (!body_allowed) return Framing::kNone;
  if (declared_ >= 0) return Framing::kLength;
  if (final) {
    // A HEAD reply without body bytes cannot tell the size of the body it stands for.
    if (head_request_ && body_size == 0) return Framing::kNone;
    head_.append("Content-Length: ");
    AppendDecimal(head_, body_size);
    head_.append("\r\n");
    return Framing::kLength;
  }
  if (proto_minor_ >= 1) {
    head_.append("Transfer-Encoding: chunked\r\n");
    return Framing::kChunked;
  }
  return Framing::kUntilClose;
}

void ReplyEncoder::EndHead(bool close) {
  if (close) {
    if (!handler_close_) head_.append("Connection: close\r\n");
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
  // Line breaks in a value become blanks, so that a value can never end the header line
  // early; values without one (nearly all) go in whole.
  const std::size_t start = head_.size();
  head_.append(value);
  if (!value.empty() && (std::memchr(value.data(), '\r', value.size()) != nullptr ||
                         std::memchr(value.data(), '\n', value.size()) != nullptr)) {
    std::replace_if(
        head_.begin() + static_cast<std::ptrdiff_t>(start), head_.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  head_.append("\r\n");
}

}  // namespace vantor::httpserver
