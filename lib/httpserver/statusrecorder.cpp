#include "lib/httpserver/statusrecorder.h"

namespace vantor::httpserver {

void StatusRecorder::DoWriteHeader(int status, std::source_location where) {
  status_ = status;
  wrote_header_ = true;
  inner_.WriteHeader(status, where);
}

// Not a coroutine: the wrapped writer's write is what the caller awaits, so a write
// through a recorder costs no coroutine frame of its own.
asio::awaitable<IoResult> StatusRecorder::Write(std::string_view data) {
  if (!wrote_header_) {
    status_ = 200;
    wrote_header_ = true;
  }
  if (copy_body_) body_.append(data);
  return inner_.Write(data);
}

asio::awaitable<Error> StatusRecorder::Flush() {
  if (!inner_.CanFlush()) co_return Error();
  co_return co_await inner_.Flush();
}

}  // namespace vantor::httpserver
