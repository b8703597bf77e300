/*
 * Passes reads on to the request's source and remembers the first end or error it reports.
 */
#include "lib/httpserver/connectionbody.h"

namespace vantor::httpserver {

asio::awaitable<IoResult> ConnectionBody::Read(std::span<char> buffer) {
  if (error_) co_return IoResult{0, error_};
  if (ended_) co_return IoResult{};
  if (source_ == nullptr) co_return IoResult{0, Error("http: invalid Read on closed Body")};
  // Answered here, because 0 bytes from the source would be recorded as the end.
  if (buffer.empty()) co_return IoResult{};
  IoResult result = co_await source_->ReadBody(buffer);
  if (result.error) {
    error_ = result.error;
  } else if (result.bytes == 0) {
    ended_ = true;
  }
  co_return result;
}

}  // namespace vantor::httpserver
