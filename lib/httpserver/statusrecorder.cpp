#include "lib/httpserver/statusrecorder.h"

namespace vantor::httpserver {

void StatusRecorder::DoWriteHeader(int status, std::source_location where) {
  status_ = status;
  wrote_header_ = true;
  inner_.WriteHeader(status, where);
}

asio::awaitable<IoResult> StatusRecorder::Write(std::string_view data) {
  if (!wrote_header_) {
    status_ = 200;
    wrote_header_ = true;
  }
  if (copy_body_) body_.append(data);
  co_return co_await inner_.Write(data);
}

asio::awaitable<Error> StatusRecorder::Flush() {
  if (!inner_.CanFlush()) co_return Error();
  co_return co_await inner_.Flush();
}

}  // namespace vantor::httpserver
