// The process-wide handle of the Vantor service.
#pragma once

#include <memory>

#include "rpc/vantor/vantor.h"

namespace vantor::service {

// Stores the handle. Start-up calls it exactly once, before the routes are registered
// and the server listens; later calls are refused (the first handle stays).
void SetVantorRpc(std::unique_ptr<rpc::Vantor> handle);

// The handle. Only read after start-up, so it needs no lock. Must not be called before
// SetVantorRpc.
rpc::Vantor& VantorRpc() noexcept;

}  // namespace vantor::service
