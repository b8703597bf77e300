// Request and reply records of the gateway's endpoint.
#pragma once

#include <cstddef>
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

// About the bytes AppendJson writes for `reply` (exact when no text needs escaping, with
// a little room for some): the room to make for it up front.
std::size_t JsonSizeHint(const Reply& reply) noexcept;

// The compact JSON text of `reply`: "error_code", "error_msg" and "data" in this order,
// always present, "data" as the service's response renders. `size_hint` is
// JsonSizeHint(reply) when the caller has it (0 computes it); the output is sized from
// it once, and grows beyond it only for text that needs more escaping.
void AppendJson(std::string& out, const Reply& reply, std::size_t size_hint = 0);

}  // namespace vantor::types
