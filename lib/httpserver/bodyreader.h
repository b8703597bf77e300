// The request body as an asynchronous stream.
//
// Bodies are read on demand and never buffered whole by the server. A stage may replace
// the body of a request by a reader that wraps the previous one (a copying reader, a
// gzip reader, a size-limited reader).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string>

#include "lib/base/error.h"

namespace vantor::httpserver {

namespace asio = boost::asio;

// Outcome of one read or write: the number of bytes moved, and the error that stopped
// the operation (empty on success). A read that returns 0 bytes and no error has
// reached the end of the body.
struct IoResult {
  std::size_t bytes = 0;
  Error error;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads at least one byte into `buffer` (which must not be empty) unless the body has
  // ended (0 bytes, no error) or failed (the error). Once a read has reported the end or
  // an error, every later read reports the same. Reads of one body must not overlap.
  virtual asio::awaitable<IoResult> Read(std::span<char> buffer) = 0;
};

// Reads the rest of `body` into `out` (appending), stopping after `limit` bytes.
// Returns the error that ended reading, if any; reaching `limit` is not an error.
asio::awaitable<Error> ReadUpTo(BodyReader& body, std::string& out, std::size_t limit);

}  // namespace vantor::httpserver
