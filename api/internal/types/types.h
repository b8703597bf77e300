// Request and reply records of the gateway's endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/vantor/messages.h"

namespace vantor::types {

// The request: the caller's application, from the "appId" header ("10000" when absent).
struct BaseGoodsClassifyReq {
  std::string AppId;
};

// The reply envelope.
struct Reply {
  std::int64_t Error_code = 0;
  std::string Error_msg;
  ClassifyResp Data;
};

// The record as log lines show it: "&{AppId:<value>}".
void AppendText(std::string& out, const BaseGoodsClassifyReq& req);

// The compact JSON text of `reply`: "error_code", "error_msg" and "data" in this order,
// always present, "data" as the service's response renders.
void AppendJson(std::string& out, const Reply& reply);

}  // namespace vantor::types
