// The endpoint's logic: one call of the Vantor service per request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/internal/svc/servicecontext.h"
#include "api/internal/types/types.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/logging/logging.h"

namespace vantor::logic {

// Made once per request, bound to its context.
class GetBaseGoodsStandClassifyLogic final {
 public:
  GetBaseGoodsStandClassifyLogic(const Context& ctx, svc::ServiceContext& svcCtx);

  // Asks the Vantor service (the service context's VantorRpc) for the classification of
  // `in.AppId` with the request's context (deadline, cancellation, span). On success the reply has Error_code
  // 1, an empty Error_msg and the service's response as Data. A failed call writes one error entry, the
  // request record followed directly by the error text, and returns the error unchanged.
  boost::asio::awaitable<Result<types::Reply>> GetBaseGoodsStandClassify(
      const types::BaseGoodsClassifyReq& in);

 private:
  logging::ContextLogger logger_;
  Context ctx_;
  svc::ServiceContext& svcCtx_;
};

}  // namespace vantor::logic
