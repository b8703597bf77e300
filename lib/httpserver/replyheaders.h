// What the server adds to, keeps from and drops of the headers a handler sets on its
// reply, the same for every protocol the server speaks. Each connection type writes the
// header block in its own framing from these decisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/httpserver/headermap.h"

namespace vantor::httpserver {

// Body bytes held back before a reply is streamed: a reply that ends within this is
// sent whole, with a Content-Length, once its handler returns.
inline constexpr std::size_t kReplyHoldBytes = 16 * 1024;

enum class WireProtocol : std::uint8_t { kHttp1, kHttp2 };

// What the handler's headers say about the reply, noted while its header block is
// written.
struct ReplyHeaderFacts {
  // The Content-Length sent (the first valid one), -1 when none. A status that allows no
  // body keeps none for the framing, though the header itself may be sent.
  std::int64_t declared_length = -1;
  bool has_content_type = false;
  bool has_date = false;
  // "Connection: close" among the handler's headers (an HTTP/1 connection then closes).
  bool wants_close = false;
};

// Parses a Content-Length value as a handler wrote it; -1 when it is not a plain decimal
// of at most 18 digits.
std::int64_t ParseContentLength(std::string_view text) noexcept;

// Decides, header by header, which of the handler's headers go to the client on one
// protocol, and notes the facts above. Never sent: Transfer-Encoding (the server frames
// the body), a Content-Length that is not valid or not the first valid one, and any
// Content-Length on a 1xx or 204 reply. On HTTP/2 neither are the headers that only mean
// something to one HTTP/1 connection (Connection, Keep-Alive, Proxy-Connection,
// Upgrade), nor a name that is not a valid header name.
class ReplyHeaderFilter final {
 public:
  ReplyHeaderFilter(int status, WireProtocol protocol) noexcept : status_(status), protocol_(protocol) {}

  // True when the handler's header goes to the client.
  bool Forward(std::string_view name, std::string_view value) noexcept;
  // The facts once every header has been seen.
  ReplyHeaderFacts Facts() const noexcept;

 private:
  int status_;
  WireProtocol protocol_;
  ReplyHeaderFacts facts_;
};

// The Content-Type the server adds: the detected type of `body_start` when the status
// allows a body, the handler set none and some body was written; else empty.
std::string_view ImpliedContentType(const ReplyHeaderFacts& facts, int status, std::uint64_t written,
                                    std::string_view body_start) noexcept;

// The start of a body (what content-type detection reads) whose first bytes are `held`
// and whose next ones are `more`: a view of `held` when that is long enough, else of
// the two joined in `scratch`.
std::string_view BodyStart(std::string_view held, std::string_view more, std::string& scratch);

// The Content-Length the server adds, -1 for none: the whole body's size when it is known
// (`complete`: the handler returned before the reply was streamed), the status allows a
// body and the handler declared no length. A HEAD reply without any written body gets
// none, since the handler may not have said how long the body would be.
std::int64_t ImpliedContentLength(const ReplyHeaderFacts& facts, int status, bool complete, bool head_request,
                                  std::uint64_t written) noexcept;

// Appends `value` with CR, LF and NUL replaced by blanks: a line break inside a value
// would let it forge header lines.
void AppendHeaderValue(std::string& out, std::string_view value);

// The note written to standard error for a second status of one reply:
// "http: superfluous response.WriteHeader call from <function> (<file>:<line>)".
std::string SuperfluousWriteHeaderNote(std::source_location where);

// The reply the server sends in place of one whose handler failed before anything was
// sent.
inline constexpr int kFailedHandlerStatus = 500;
inline constexpr std::string_view kFailedHandlerBody = "Internal Server Error\n";

}  // namespace vantor::httpserver
