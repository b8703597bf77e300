/*
 * Turns one parsed request into one backend call and wraps the answer in the reply envelope, or
 * logs the failure and passes it back.
 */
#include "api/internal/logic/getbasegoodsstandclassifylogic.h"

namespace vantor::logic {

GetBaseGoodsStandClassifyLogic::GetBaseGoodsStandClassifyLogic(const Context& ctx,
                                                               svc::ServiceContext& svcCtx)
    : logger_(ctx), ctx_(ctx), svcCtx_(svcCtx) {}

// A coroutine that keeps `in` by reference and reads it again after the call, so the caller must
// hold the record until this completes.
boost::asio::awaitable<Result<types::Reply>> GetBaseGoodsStandClassifyLogic::GetBaseGoodsStandClassify(
    const types::BaseGoodsClassifyReq& in) {
  ClassifyReq request;
  request.set_appid(in.AppId);
  rpc::ClassifyResult result =
      co_await svcCtx_.VantorRpc->GetBaseGoodsStandClassify(ctx_, std::move(request));
  if (!result.ok()) {
    logger_.Error(in, result.error().message());
    co_return result.error();
  }
  types::Reply reply;
  reply.Error_code = 1;
  reply.Data = std::move(result).value();
  co_return reply;
}

}  // namespace vantor::logic
