/*
 * Collects a reply in memory so that it can be sent whole or dropped. The handler's writes and the
 * closing call take the same mutex, and `closed_` decides which came first: a write before closing
 * is buffered, a later one is refused. The first status wins, and a body write without one fixes
 * it at 200.
 */
#include "lib/httpserver/bufferingwriter.h"

#include <stdexcept>

#include "lib/base/bufferpool.h"
#include "lib/base/pathclean.h"
#include "lib/base/print.h"
#include "lib/base/threadlocalpool.h"
#include "lib/httpserver/requesterror.h"

namespace vantor::httpserver {
namespace {

// Buffers of replies larger than this are not kept for reuse.
constexpr std::size_t kMaxKeptBody = 16 * 1024;

}  // namespace

BufferingWriter::BufferingWriter(ReplyWriter& real, const Request& request)
    : real_(real), request_(request), buffers_(ThreadLocalPool<Buffers>::Take()) {}

BufferingWriter::~BufferingWriter() {
  if (buffers_.body.capacity() > kMaxKeptBody) {
    // A large body (a handler's, taken over) goes to the pool of large buffers.
    BufferPool::Give(std::move(buffers_.body));
    // A moved-from string has an unspecified value, so a fresh one goes back to the pool with the
    // header map.
    buffers_.body = std::string();
  }
  buffers_.header.Clear();
  buffers_.body.clear();
  ThreadLocalPool<Buffers>::Give(std::move(buffers_));
}

// Does not lock by itself: the mutex is not recursive and the callers already hold it.
Error BufferingWriter::StartWrite() {
  if (closed_) return Error(std::string(kHandlerTimeout));
  if (!wrote_header_) {
    status_ = 200;
    wrote_header_ = true;
  }
  return Error();
}

asio::awaitable<IoResult> BufferingWriter::Write(std::string_view data) {
  // Nothing is awaited while the lock is held; a suspension here could block Close or resume on
  // another thread.
  std::lock_guard lock(mutex_);
  if (Error e = StartWrite()) co_return IoResult{0, std::move(e)};
  buffers_.body.append(data);
  co_return IoResult{data.size(), Error()};
}

asio::awaitable<IoResult> BufferingWriter::WriteBuffer(std::string& body) {
  std::lock_guard lock(mutex_);
  if (Error e = StartWrite()) co_return IoResult{0, std::move(e)};
  // Taken before the swap, which leaves `body` empty.
  const std::size_t size = body.size();
  if (buffers_.body.empty()) {
    buffers_.body.swap(body);
    body.clear();
  } else {
    buffers_.body.append(body);
  }
  co_return IoResult{size, Error()};
}

void BufferingWriter::DoWriteHeader(int status, std::source_location where) {
  // Checked ahead of `closed_`, so an invalid code throws even after Close.
  if (status < 100 || status > 599)
    throw std::invalid_argument(Sprintf("invalid WriteHeader code %v", status));
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (!wrote_header_) {
    status_ = status;
    wrote_header_ = true;
    return;
  }
  // Also reached when a body write came first: Write, then WriteHeader(404), keeps 200 and logs
  // this line.
  LogRequestError(request_, Sprintf("http: superfluous response.WriteHeader call from %s (%s:%d)",
                                    where.function_name(), BaseName(where.file_name()), where.line()));
}

Error BufferingWriter::Push(std::string_view target) {
  std::lock_guard lock(mutex_);
  // After Close the real reply may already be finished; it must not be reached any more.
  if (closed_) return Error(std::string(kHandlerTimeout));
  // Called under the lock, so Close waits for a push in progress.
  return real_.Push(target);
}

BufferingWriter::Reply BufferingWriter::TakeAndClose() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The header and body are references into `buffers_`, not copies; with `closed_` set, later
  // writes can no longer change the body.
  return Reply{buffers_.header, wrote_header_ ? status_ : 200, buffers_.body};
}

void BufferingWriter::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace vantor::httpserver
