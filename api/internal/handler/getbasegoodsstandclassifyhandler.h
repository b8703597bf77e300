// The handler of POST /vantor/getBaseGoodsStandClassify.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/internal/svc/servicecontext.h"
#include "api/internal/types/types.h"
#include "lib/httpserver/handler.h"

namespace vantor::handler {

// Fills `req` from the request in four stages, the first failure ending them: path
// variables (none for this record), the query and form body (their parser's error;
// large multipart file parts go to `upload_files`), the headers ("appId" in any case;
// absent: "10000"; repeated: "error: the value in map is not string, but slice"), and a
// JSON body when one is declared (its decoding error).
boost::asio::awaitable<Error> ParseBaseGoodsClassifyReq(httpserver::Request& request,
                                                        types::BaseGoodsClassifyReq& req,
                                                        httpserver::TempFiles* upload_files);

// Parses the request, runs the logic and writes exactly one reply: the JSON envelope
// with status 200, or status 400 with the error text.
httpserver::Handler GetBaseGoodsStandClassifyHandler(svc::ServiceContext& svcCtx);

}  // namespace vantor::handler
