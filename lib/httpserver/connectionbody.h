// The body of a request in flight, as handlers read it from the connection that carries
// the request, whatever the protocol.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>

#include "lib/httpserver/bodyreader.h"

namespace vantor::httpserver {

// Where a ConnectionBody reads from: one request's bytes on one connection.
class BodySource {
 public:
  // Reads at least one byte unless the body has ended (0 bytes, no error) or failed.
  // `buffer` is not empty. The source keeps itself alive until the read completes.
  virtual asio::awaitable<IoResult> ReadBody(std::span<char> buffer) = 0;

 protected:
  ~BodySource() = default;
};

// A request body read through its connection. Once a read has reported the end or an
// error, every later read reports the same without asking the source again. Once the
// request has ended (Detach), reads are refused, so a task that outlives its request
// cannot read bytes that belong to the connection again (or to another request).
class ConnectionBody final : public BodyReader {
 public:
  // Starts a request's body on `source`; forgets an earlier end or error.
  void Attach(BodySource* source) noexcept {
    source_ = source;
    ended_ = false;
    error_ = Error();
  }
  // Ends the request's body: later reads are refused.
  void Detach() noexcept { source_ = nullptr; }

  asio::awaitable<IoResult> Read(std::span<char> buffer) override;

 private:
  BodySource* source_ = nullptr;
  bool ended_ = false;
  Error error_;
};

}  // namespace vantor::httpserver
