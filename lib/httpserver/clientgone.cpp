/*
 * Keeps the cancel scope of the context Arm hands out, so that Fire can cancel that request later.
 */
#include "lib/httpserver/clientgone.h"

namespace vantor::httpserver {

Context ClientGoneSignal::Arm(const Context& base, bool client_gone) {
  Context ctx = base.WithCancel();
  scope_ = ctx.Scope();
  if (client_gone) scope_->Cancel(ContextError::kCanceled);
  return ctx;
}

void ClientGoneSignal::Fire() {
  if (scope_) scope_->Cancel(ContextError::kCanceled);
}

}  // namespace vantor::httpserver
