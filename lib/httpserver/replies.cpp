/*
 * Sends a complete text or JSON reply and logs when its body was not fully taken. Each function
 * sets the headers, then the status, then writes the body once, because headers changed after the
 * status never reach the client. The outcome of that write goes only to the log, so callers learn
 * nothing of a failure.
 */
#include "lib/httpserver/replies.h"

#include <string>

#include "lib/logging/logging.h"

namespace vantor::httpserver {
namespace {

// What the time-out stage's writer answers once the request has timed out; the reply
// the client gets is the time-out stage's own, so this failure is expected.
constexpr std::string_view kHandlerTimeoutText = "http: Handler timeout";

void NoteWriteOutcome(const IoResult& result, std::size_t size) {
  if (result.error) {
    // On an error the byte count is not looked at, so one write logs at most one line.
    if (result.error.message() != kHandlerTimeoutText)
      logging::Errorf("write response failed, error: %s", result.error.message());
  } else if (result.bytes < size) {
    logging::Errorf("actual bytes: %d, written bytes: %d", size, result.bytes);
  }
}

void StartJsonReply(ReplyWriter& reply, int status) {
  reply.Header().Set("Content-Type", "application/json; charset=utf-8");
  reply.WriteHeader(status);
}

}  // namespace

asio::awaitable<void> WriteErrorReply(ReplyWriter& reply, std::string_view text, int status) {
  HeaderMap& header = reply.Header();
  header.Set("Content-Type", "text/plain; charset=utf-8");
  header.Set("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  IoResult result = co_await reply.Write(body);
  NoteWriteOutcome(result, body.size());
}

asio::awaitable<void> WriteJsonReply(ReplyWriter& reply, int status, std::string_view json) {
  StartJsonReply(reply, status);
  IoResult result = co_await reply.Write(json);
  NoteWriteOutcome(result, json.size());
}

asio::awaitable<void> WriteJsonReply(ReplyWriter& reply, int status, std::string& json) {
  StartJsonReply(reply, status);
  // Taken before the write, which may leave `json` empty; a short write could not be told
  // afterwards.
  const std::size_t size = json.size();
  IoResult result = co_await reply.WriteBuffer(json);
  NoteWriteOutcome(result, size);
}

}  // namespace vantor::httpserver
