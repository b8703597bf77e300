/*
 * Installs the one POST route; its handler is built here once and keeps a reference to svcCtx for
 * later requests.
 */
#include "api/internal/handler/routes.h"

#include "api/internal/handler/getbasegoodsstandclassifyhandler.h"

namespace vantor::handler {

void RegisterHandlers(httpserver::Server& server, svc::ServiceContext& svcCtx) {
  server.AddRoutes({
      httpserver::Route{"POST", "/vantor/getBaseGoodsStandClassify",
                        GetBaseGoodsStandClassifyHandler(svcCtx)},
  });
}

}  // namespace vantor::handler
