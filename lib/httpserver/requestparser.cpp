/*
 * Turns the callbacks of Boost.Beast's basic_parser into a filled RequestHead and then copies body
 * bytes into the caller's sink. The request line comes first and resets the host, each field is
 * then checked or stored, and the end of the header block settles framing, length and connection
 * reuse. A callback that rejects something records a status and text and sets an error code, which
 * stops the parse; NoteError fills in a status for errors raised by the base class. For the body,
 * the caller sets a sink and feeds input, keeping whatever was not consumed.
 */
#include "lib/httpserver/requestparser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/hexdigit.h"

namespace vantor::httpserver {
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// Percent-decodes a URL path into `out`; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  if (raw.find('%') == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must be present: "%4" at the end of the path fails here, before raw is read past
    // its end.
    if (i + 2 >= raw.size()) return false;
    int hi = HexDigitValue(raw[i + 1]);
    int lo = HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The canonical form of every header name the parser recognises, made once. A
// recognised name matches its entry whatever its case, and the canonical form depends
// on the letters alone, so such a name is stored from here instead of being rewritten
// byte by byte.
const std::string& CanonicalFieldName(http::field field) {
  // Built on the first call; initialisation of a local static is thread-safe, and the table is
  // only read afterwards. Entry 0, the unknown field, stays empty, so callers must not ask for it.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out(static_cast<std::size_t>(http::field::xref) + 1);
    for (std::size_t i = 1; i < out.size(); ++i) {
      const auto name = http::to_string(static_cast<http::field>(i));
      out[i] = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    }
    return out;
  }();
  return names[static_cast<std::size_t>(field)];
}

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when every byte of `host` may stand in the host and port of a URI: letters,
// digits, the unreserved and sub-delimiter marks, ":" and the brackets of an IPv6
// literal, and "%" of an escape or a zone. An empty host is allowed.
bool ValidHost(std::string_view host) noexcept {
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // strchr also finds the terminating zero of the list, so a zero byte in the host needs its own
    // test.
    if (std::strchr("-._~!$&'()*+,;=:[]%", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// A scheme begins with a letter; digits, "+", "-" and "." may only follow it.
bool IsSchemeChar(char c, bool first) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

// `host` is written only for the absolute form, so the caller clears it beforehand. After a false
// return the outputs may be partly filled.
bool ParseRequestTarget(std::string_view target, std::string& path, std::string& raw_query,
                        std::string& host) {
  raw_query.clear();
  if (target == "*") {
    path.clear();
    path.push_back('*');
    return true;
  }
  std::string_view rest = target;
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority [path] ["?" query].
    std::size_t colon = target.find("://");
    // A target such as "example:443" has no "://" and is refused here.
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i)
      if (!IsSchemeChar(target[i], i == 0)) return false;
    std::string_view after = target.substr(colon + 3);
    std::size_t end = after.find_first_of("/?");
    std::string_view authority = after.substr(0, end);
    // User information before an "@" is not accepted as part of the host.
    if (authority.find('@') != std::string_view::npos || !ValidHost(authority)) return false;
    host.assign(authority);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
  // gives path "/a?b" and query "c". The query itself keeps its escapes.
  std::size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) raw_query.assign(rest.substr(question + 1));
  return DecodePath(raw_path, path);
}

RequestParser::RequestParser(RequestHead& head) : head_(head) {
  header_limit(kMaxHeaderBytes);
  // The body is streamed to the handler; its size limit is a stage's business.
  body_limit(boost::none);
  // With eager parsing off, put() returns after the header block instead of running on into the
  // body, so the caller can look at the head and set a sink first.
  eager(false);
}

// The error code only stops the parse; the real answer is in the two members. The text is kept as
// a view, so it must be a literal or otherwise outlive the parser.
void RequestParser::Refuse(int status, std::string_view text, error_code& ec) {
  refusal_status_ = status;
  refusal_text_ = text;
  ec = http::error::bad_field;
}

void RequestParser::NoteError(const error_code& ec) {
  // A refusal made by a callback is more precise than the error code it raised, so it is kept.
  if (refusal_status_ != 0) return;
  if (ec == http::error::header_limit) {
    refusal_status_ = 431;
    refusal_text_ = "Request Header Fields Too Large";
    return;
  }
  refusal_status_ = 400;
  refusal_text_ = "Bad Request";
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_str,
                                    boost::beast::string_view target, int version, error_code& ec) {
  head_.method.assign(method_str.data(), method_str.size());
  head_.target.assign(target.data(), target.size());
  // Beast passes the version as one number: 11 becomes major 1 and minor 1.
  head_.proto_major = version / 10;
  head_.proto_minor = version % 10;
  // Must precede the target parse, which sets the host only for an absolute target; a host left
  // here would also override the Host header.
  head_.host.clear();
  if (!ParseRequestTarget(head_.target, head_.path, head_.raw_query, head_.host))
    return Refuse(400, "Bad Request: malformed request target", ec);
  saw_host_ = false;
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
  ec = http::error::bad_method;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_str,
                                  boost::beast::string_view value_sv, error_code& ec) {
  if (header_done_) return;  // trailer fields are not part of the request's header map
  std::string_view value(value_sv.data(), value_sv.size());
  switch (name) {
    case http::field::host:
      // The flag, not the stored host, detects a repeat, since an absolute target or an empty Host
      // value would mislead a test of the string.
      if (saw_host_) return Refuse(400, "Bad Request: too many Host headers", ec);
      if (!ValidHost(value)) return Refuse(400, "Bad Request: malformed Host header", ec);
      saw_host_ = true;
      // An absolute request target names the host; it wins over the header.
      if (head_.host.empty()) head_.host.assign(value);
      // Host and Transfer-Encoding return without being stored, so they are found in the head's
      // fields and not in its header map.
      return;
    case http::field::transfer_encoding:
      saw_transfer_encoding_ = true;
      if (head_.proto_minor == 0)
        return Refuse(400, "Bad Request: Transfer-Encoding is not allowed in HTTP/1.0", ec);
      // Only the single coding "chunked" is accepted; a list such as "gzip, chunked" gets 501.
      if (!boost::beast::iequals(Trim(value), "chunked"))
        return Refuse(501, "Not Implemented: unsupported transfer encoding", ec);
      return;
    case http::field::expect:
      if (head_.proto_minor >= 1 && boost::beast::iequals(Trim(value), "100-continue")) {
        expect_continue_ = true;
      } else {
        return Refuse(417, "Expectation Failed", ec);
      }
      // Unlike the two cases above, an accepted Expect goes on into the header map.
      break;
    default:
      break;
  }
  if (name != http::field::unknown &&
      static_cast<std::size_t>(name) <= static_cast<std::size_t>(http::field::xref))
    head_.header.AddCanonical(CanonicalFieldName(name), value);
  else
    head_.header.Add(std::string_view(name_str.data(), name_str.size()), value);
}

// GCC reports a false "maybe uninitialized" inside the optional the base class returns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void RequestParser::on_header_impl(error_code& ec) {
  // From here on, fields are trailers and on_field_impl ignores them; Feed also relies on this
  // flag to know that the body has begun.
  header_done_ = true;
  // An absolute target makes up for a missing header, and a Host header that is present but empty
  // is accepted.
  if (head_.proto_minor >= 1 && head_.host.empty() && !saw_host_)
    return Refuse(400, "Bad Request: missing required Host header", ec);
  auto length = content_length();
  head_.chunked = chunked();
  // The base class decides how the body is framed, so a Transfer-Encoding that it did not take as
  // chunked is refused rather than left to another framing.
  if (saw_transfer_encoding_ && !head_.chunked)
    return Refuse(501, "Not Implemented: unsupported transfer encoding", ec);
  // A length of -1 means that none was declared, which includes every chunked body.
  head_.content_length = length ? static_cast<std::int64_t>(*length) : -1;
  if (head_.chunked) head_.content_length = -1;
  head_.close = !keep_alive();
  // Without a body to wait for, no interim go-ahead is needed.
  if (expect_continue_ && !head_.chunked && head_.content_length <= 0) expect_continue_ = false;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

// Returning less than was offered leaves the rest unconsumed in the input. With a sink of 8 bytes,
// 5 already copied and 10 offered, 3 are taken; a full or unset sink takes none.
std::size_t RequestParser::TakeBody(boost::beast::string_view body) noexcept {
  std::size_t n = std::min(body.size(), sink_.size() - copied_);
  if (n != 0) std::memcpy(sink_.data() + copied_, body.data(), n);
  copied_ += n;
  return n;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  ec = {};
  return TakeBody(body);
}

std::size_t RequestParser::Feed(boost::asio::const_buffer input, error_code& ec) {
  constexpr std::size_t kShortestLastChunk = 5;  // "0\r\n\r\n"
  // Only the first chunk needs this, hence chunk_seen_. With "0\r\n" at hand nothing is consumed,
  // and the caller must offer the same bytes again with more behind them. A size line with a
  // leading zero, such as "0a", waits for a fifth byte too.
  if (header_done_ && chunked() && !chunk_seen_ && input.size() < kShortestLastChunk && input.size() > 0 &&
      *static_cast<const char*>(input.data()) == '0') {
    ec = http::error::need_more;
    return 0;
  }
  return put(input, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) {
  chunk_seen_ = true;
  ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) {
  ec = {};
  return TakeBody(body);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace vantor::httpserver
