// The two plain reply forms of handlers: an error text and a JSON body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "lib/httpserver/replywriter.h"

namespace vantor::httpserver {

// Status `status` with "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff"; the body is `text` and a line feed.
asio::awaitable<void> WriteErrorReply(ReplyWriter& reply, std::string_view text, int status = 400);

// Status `status` with "Content-Type: application/json; charset=utf-8" and `json` as the
// body. A failed write is logged as "write response failed, error: %s" (not when the
// request had already timed out), a short one as "actual bytes: %d, written bytes: %d".
asio::awaitable<void> WriteJsonReply(ReplyWriter& reply, int status, std::string_view json);
// The same, where the writer may take over the storage of `json` instead of copying it
// (see ReplyWriter::WriteBuffer); `json` then holds other storage, empty.
asio::awaitable<void> WriteJsonReply(ReplyWriter& reply, int status, std::string& json);

}  // namespace vantor::httpserver
