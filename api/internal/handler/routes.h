// The gateway's routes.
#pragma once

#include "api/internal/svc/servicecontext.h"
#include "lib/httpserver/server.h"

namespace vantor::handler {

// Adds the route POST /vantor/getBaseGoodsStandClassify, as a group of one route without
// options. `svcCtx` must outlive the server.
void RegisterHandlers(httpserver::Server& server, svc::ServiceContext& svcCtx);

}  // namespace vantor::handler
