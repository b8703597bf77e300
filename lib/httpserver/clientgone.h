// The signal that the client of a request in flight has gone away, the same for every
// protocol: the request's context is cancelled with ContextError::kCanceled, so whatever
// waits on it (a backend call, the time-out stage) ends at once.
#pragma once

#include <memory>

#include "lib/base/context.h"

namespace vantor::httpserver {

class ClientGoneSignal final {
 public:
  // A fresh cancellable child of `base` (which carries the server's clock) for a new
  // request; already cancelled when `client_gone` (the connection was lost before the
  // request could start).
  Context Arm(const Context& base, bool client_gone = false);
  // The client has gone: cancels the armed request's context (once; later calls and
  // calls with no request armed do nothing).
  void Fire();
  // The request has ended: a later Fire does not reach its context.
  void Disarm() noexcept { scope_.reset(); }
  bool Armed() const noexcept { return scope_ != nullptr; }

 private:
  std::shared_ptr<CancelScope> scope_;
};

}  // namespace vantor::httpserver
