#include "public/service/vantorrpc.h"

#include <cassert>

namespace vantor::service {
namespace {

// Never destroyed: requests may still run while the process exits.
rpc::Vantor* handle = nullptr;

}  // namespace

void SetVantorRpc(std::unique_ptr<rpc::Vantor> value) {
  if (handle != nullptr || !value) return;
  handle = value.release();
}

rpc::Vantor& VantorRpc() noexcept {
  assert(handle != nullptr);
  return *handle;
}

}  // namespace vantor::service
