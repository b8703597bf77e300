// The head of an HTTP/1.x reply: status line, header block and the framing of the body.
//
// The encoder does no I/O and keeps no state beyond one reply, so a connection asks it
// for bytes and decides itself when to send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/httpserver/headermap.h"
#include "lib/httpserver/replyheaders.h"

namespace vantor::httpserver {

// How the body of a reply is delimited.
enum class Framing {
  kLength,      // a Content-Length (the handler's, or the size of a body known whole)
  kChunked,     // chunked transfer coding (HTTP/1.1 replies streamed before their end)
  kUntilClose,  // the connection closes after the body (HTTP/1.0 replies streamed)
  kNone,        // the status allows no body, or a HEAD reply whose size is unknown
};

class ReplyEncoder final {
 public:
  // Starts a new reply to a request of HTTP/1.`proto_minor`; a reply to a HEAD request
  // (`head_request`) announces its body but sends none.
  void Reset(int proto_minor, bool head_request) noexcept;

  // Writes the status line and those of the handler's header lines that go out (see
  // ReplyHeaderFilter); a CR, LF or NUL inside a value becomes a blank so that no value
  // can forge a header line. The code must be in 100..999.
  void WriteStatus(int status, const HeaderMap& header);

  int Status() const noexcept { return status_; }
  bool HeadRequest() const noexcept { return head_request_; }
  // The handler's Content-Length, or -1 when it set none (or the status allows no body).
  std::int64_t DeclaredLength() const noexcept { return facts_.declared_length; }
  // The handler set "Connection: close".
  bool HandlerClose() const noexcept { return facts_.wants_close; }

  // Chooses the framing and adds the header lines that the server supplies: a content
  // type sniffed from `body_start` when the handler set none and a body was written,
  // "Date" (`date`) when the handler set none, and the framing's line. `final`: the
  // handler has returned, so the body is known whole (`body_size` bytes); otherwise the
  // reply is streamed. Call once, after WriteStatus.
  Framing Frame(bool final, std::uint64_t body_size, std::string_view body_start, std::string_view date);

  // Ends the header block: "Connection: close" when the connection closes after this
  // reply (unless the handler said so itself), "Connection: keep-alive" for an HTTP/1.0
  // client whose connection stays open.
  void EndHead(bool close);

  // The encoded head; the connection sends it and clears it.
  std::string& Head() noexcept { return head_; }

  // The size line that opens a chunk of `size` bytes ("1a\r\n").
  static void AppendChunkSize(std::string& out, std::size_t size);

 private:
  void AppendHeaderLine(std::string_view name, std::string_view value);

  std::string head_;
  int proto_minor_ = 1;
  int status_ = 0;
  bool head_request_ = false;
  ReplyHeaderFacts facts_;
};

// The end of a chunked body, and the line end that follows each chunk's data.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::string_view kChunkEnd = "\r\n";

}  // namespace vantor::httpserver
