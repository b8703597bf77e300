// The reply writer of the time-out stage: holds the whole reply until the handler is done.
#pragma once

#include <mutex>
#include <string>

#include "lib/httpserver/replywriter.h"
#include "lib/httpserver/request.h"

namespace vantor::httpserver {

// The error of a write after the time-out.
inline constexpr std::string_view kHandlerTimeout = "http: Handler timeout";

// Buffers headers, status and body of a reply for the time-out stage. Every operation
// takes the writer's lock, so the inner task's writes are ordered with Close.
// - Header() is this writer's own map, never the real reply's.
// - Write appends to the buffer (recording status 200 when none was set); after Close it
//   is refused with "http: Handler timeout". WriteBuffer does the same, taking over the
//   caller's storage instead when the buffer is still empty.
// - WriteHeader raises std::invalid_argument("invalid WriteHeader code <code>") for a
//   code outside 100..599; after Close it is ignored; a second status is ignored and
//   logged as a superfluous call with the caller's function, file and line.
// - No flushing. Push goes to the real reply while the writer is open ("feature not
//   supported" when the real reply cannot push), and is refused after Close.
class BufferingWriter final : public ReplyWriter {
 public:
  // `real` is used only for Push; `request` names the request in the superfluous line.
  BufferingWriter(ReplyWriter& real, const Request& request);
  ~BufferingWriter() override;
  BufferingWriter(const BufferingWriter&) = delete;
  BufferingWriter& operator=(const BufferingWriter&) = delete;

  HeaderMap& Header() override { return buffers_.header; }
  asio::awaitable<IoResult> Write(std::string_view data) override;
  // Takes the storage of `body` when nothing is buffered yet (`body` gets this writer's
  // empty buffer in exchange), else appends a copy.
  asio::awaitable<IoResult> WriteBuffer(std::string& body) override;
  Error Push(std::string_view target) override;

  // What the handler wrote, taken in one step; valid while this writer lives.
  struct Reply {
    const HeaderMap& header;
    int status = 200;  // 200 when no status was set
    std::string_view body;
  };
  // Closes the writer and gives what it buffered.
  Reply TakeAndClose();
  // Closes the writer without taking anything (the request timed out); what was buffered
  // is dropped.
  void Close();

 protected:
  void DoWriteHeader(int status, std::source_location where) override;

 private:
  // Under the lock: the error of a write now, recording status 200 when none was set.
  Error StartWrite();

  ReplyWriter& real_;
  const Request& request_;
  // The header map and body buffer come from a per-thread pool and go back to it, so a
  // buffered reply reuses the storage of earlier ones instead of allocating its own.
  struct Buffers {
    HeaderMap header;
    std::string body;
  };

  std::mutex mutex_;
  Buffers buffers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool closed_ = false;
};

}  // namespace vantor::httpserver
