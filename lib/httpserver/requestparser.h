// Parses one HTTP/1.x request: the request line and header block into a RequestHead, and
// then the body (plain or chunked) into caller-provided buffers.
//
// The parser never stores the body and holds no pointer into the input between calls.
// Requests that are malformed or unsafe to frame (conflicting Content-Length and
// Transfer-Encoding, an unsupported transfer coding, repeated Host) are refused with the
// status that the server answers with.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/httpserver/request.h"

namespace vantor::httpserver {

// Largest request line plus header block, in bytes; a longer one is refused with 431.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// Splits a request target into the decoded path and the raw query. Accepts the origin
// form ("/p?q"), the absolute form ("http://host/p?q", whose authority goes to `host`)
// and "*". Returns false for anything else or a malformed percent escape in the path.
bool ParseRequestTarget(std::string_view target, std::string& path, std::string& raw_query,
                        std::string& host);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `head` while parsing; `head` must outlive the parser.
  explicit RequestParser(RequestHead& head);

  // After a parsing error: the status to answer (400, 417, 431, 501), and a short
  // reason for the reply body.
  int RefusalStatus() const noexcept { return refusal_status_; }
  std::string_view RefusalText() const noexcept { return refusal_text_; }
  // The client sent "Expect: 100-continue" (HTTP/1.1 only) and waits before sending
  // the body.
  bool ExpectsContinue() const noexcept { return expect_continue_; }

  // Body bytes parsed by the next put() are copied to `sink` (at most its size); the
  // rest of the input stays unconsumed.
  void SetSink(std::span<char> sink) noexcept {
    sink_ = sink;
    copied_ = 0;
  }
  std::size_t Copied() const noexcept { return copied_; }

  // Parses what `input` holds, like put(): returns the bytes used, `ec` is need_more
  // when the input ends inside a unit the parser cannot take apart. Use this rather than
  // put(): it holds back the start of a chunked body that may be its last chunk while
  // fewer than five bytes are here (the least a last chunk with its trailer end needs).
  // Boost.Beast's chunk parser asserts, when assertions are on, if such a body's
  // "0\r\n" is fed alone and then as four bytes; holding back costs nothing, as no body
  // byte and no end can be parsed from so little.
  std::size_t Feed(boost::asio::const_buffer input, boost::beast::error_code& ec);

  // Maps a parsing error to the refusal status and text (for errors the parser raised
  // itself rather than through a refusal of its own).
  void NoteError(const boost::beast::error_code& ec);

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_str,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  void Refuse(int status, std::string_view text, boost::beast::error_code& ec);
  std::size_t TakeBody(boost::beast::string_view body) noexcept;

  RequestHead& head_;
  std::span<char> sink_;
  std::size_t copied_ = 0;
  int refusal_status_ = 0;
  std::string_view refusal_text_;
  bool header_done_ = false;
  bool chunk_seen_ = false;  // a chunk header of the body has been parsed
  bool saw_host_ = false;
  bool saw_transfer_encoding_ = false;
  bool expect_continue_ = false;
};

}  // namespace vantor::httpserver
