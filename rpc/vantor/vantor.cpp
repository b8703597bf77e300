#include "rpc/vantor/vantor.h"

#include <boost/asio/use_awaitable.hpp>

#include "lib/rpcclient/asynccall.h"

namespace vantor::rpc {

asio::awaitable<ClassifyResult> vantorClient::GetBaseGoodsStandClassify(Context ctx, ClassifyReq request) {
  // Not a coroutine of its own: the returned operation starts when it is awaited and
  // refers only to the connection, which outlives this stub.
  return rpcclient::AsyncUnaryCall<ClassifyResp>(conn_, std::move(ctx), kGetBaseGoodsStandClassifyMethod,
                                                 std::move(request), asio::use_awaitable);
}

void vantorClient::GetBaseGoodsStandClassify(Context ctx, ClassifyReq request, ClassifyCallback done) {
  rpcclient::StartUnaryCall<ClassifyResp>(conn_, std::move(ctx), kGetBaseGoodsStandClassifyMethod,
                                          std::move(request), std::move(done));
}

asio::awaitable<ClassifyResult> defaultVantor::GetBaseGoodsStandClassify(Context ctx, ClassifyReq request) {
  return vantorClient(client_->Conn()).GetBaseGoodsStandClassify(std::move(ctx), std::move(request));
}

void defaultVantor::GetBaseGoodsStandClassify(Context ctx, ClassifyReq request, ClassifyCallback done) {
  vantorClient(client_->Conn())
      .GetBaseGoodsStandClassify(std::move(ctx), std::move(request), std::move(done));
}

}  // namespace vantor::rpc
