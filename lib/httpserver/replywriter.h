// The reply side of one request.
//
// The server's own writer and every wrapping writer of the pipeline (status recorder,
// the time-out stage's buffering writer, the guard of the not-found chain) implement
// this interface, so stages can wrap a reply without knowing what lies beneath.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/httpserver/bodyreader.h"
#include "lib/httpserver/headermap.h"

namespace vantor::httpserver {

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;

  // The reply's header map. Changes made after the status has been written do not reach
  // the client.
  virtual HeaderMap& Header() = 0;

  // Sets the reply status. The first call decides; later calls are superfluous and are
  // ignored (the server's writer notes them on standard error). `where` is the caller's
  // position, for that note. The server's writer raises std::invalid_argument for a code
  // outside 100..999.
  void WriteHeader(int status, std::source_location where = std::source_location::current()) {
    DoWriteHeader(status, where);
  }

  // Appends body bytes, writing status 200 first when no status was set. The result
  // counts the bytes accepted; an error means the bytes were not (all) taken, e.g. the
  // connection is gone or the status allows no body.
  virtual asio::awaitable<IoResult> Write(std::string_view data) = 0;

  // Writes the bytes of `body` as Write does. A writer that holds the body until later
  // may take over the storage instead of copying the bytes; `body` then holds other
  // storage, empty, which the caller may reuse. So a large body is not copied on its way
  // through the time-out stage.
  virtual asio::awaitable<IoResult> WriteBuffer(std::string& body) { return Write(body); }

  // True when Flush sends what has been written so far to the client.
  virtual bool CanFlush() const noexcept { return false; }
  // Sends what has been written so far to the client when CanFlush(); else does nothing.
  virtual asio::awaitable<Error> Flush() { co_return Error(); }

  // Asks the client to fetch `target` by server push. Refused unless the protocol and
  // the writer support it.
  virtual Error Push(std::string_view target) {
    (void)target;
    return Error("feature not supported");
  }

 protected:
  virtual void DoWriteHeader(int status, std::source_location where) = 0;
};

}  // namespace vantor::httpserver
