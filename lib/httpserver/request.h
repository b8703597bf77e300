// One HTTP request as handlers and stages see it.
//
// A Request is a small value: the parsed request line and headers are shared, immutable,
// between copies, so a stage can make a copy that carries another context or body
// without copying the headers. The body and the context belong to each copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/httpserver/bodyreader.h"
#include "lib/httpserver/headermap.h"

namespace vantor::httpserver {

// What the server parsed from the request line and the header block.
struct RequestHead {
  std::string method;     // as sent, case kept ("POST", "post")
  std::string target;     // the request target exactly as sent ("/a%20b?x=1")
  std::string path;       // the decoded URL path, without query ("/a b")
  std::string raw_query;  // the query without "?", not decoded ("x=1")
  int proto_major = 1;    // HTTP/1.1 -> 1, 1
  int proto_minor = 1;
  HeaderMap header;                  // every header but Host and Transfer-Encoding
  std::string host;                  // the Host header (or the host of an absolute target)
  std::string remote_addr;           // the connection peer as "host:port" ("[::1]:5000" for IPv6)
  bool tls = false;                  // the request came over TLS
  std::int64_t content_length = -1;  // the declared length; -1 when none (chunked or absent)
  bool chunked = false;              // the body came with chunked transfer coding
  bool close = false;                // the client asked to close the connection after this request

  // Empties every field; keeps string storage for reuse.
  void Clear() noexcept;
};

// Path variables bound by the router: (name without ":", segment text), in path order.
using PathVars = std::vector<std::pair<std::string, std::string>>;

class Request final {
 public:
  Request(std::shared_ptr<const RequestHead> head, std::shared_ptr<BodyReader> body, Context ctx)
      : head_(std::move(head)), body_(std::move(body)), ctx_(std::move(ctx)) {}

  const RequestHead& Head() const noexcept { return *head_; }
  const std::shared_ptr<const RequestHead>& SharedHead() const noexcept { return head_; }
  std::string_view Method() const noexcept { return head_->method; }
  // The request target exactly as the client sent it (path and query).
  std::string_view RequestUri() const noexcept { return head_->target; }
  std::string_view Path() const noexcept { return head_->path; }
  std::string_view RawQuery() const noexcept { return head_->raw_query; }
  const HeaderMap& Header() const noexcept { return head_->header; }
  std::string_view Host() const noexcept { return head_->host; }
  std::string_view RemoteAddr() const noexcept { return head_->remote_addr; }
  std::int64_t ContentLength() const noexcept { return head_->content_length; }

  // The body stream. Never null: a request without a body has an empty one.
  BodyReader& Body() const noexcept { return *body_; }
  const std::shared_ptr<BodyReader>& SharedBody() const noexcept { return body_; }
  // Replaces the body stream of this copy (a wrapping reader keeps the previous one).
  void SetBody(std::shared_ptr<BodyReader> body) noexcept { body_ = std::move(body); }

  // The request's context: cancelled with ContextError::kCanceled when the client goes
  // away while the request is in flight; carries what the stages added (deadline, span).
  const Context& Ctx() const noexcept { return ctx_; }
  void SetContext(Context ctx) noexcept { ctx_ = std::move(ctx); }
  // A copy of this request that carries `ctx`.
  Request WithContext(Context ctx) const {
    Request copy = *this;
    copy.ctx_ = std::move(ctx);
    return copy;
  }

  // The path variables of the matched route; empty when it has none.
  const PathVars& Vars() const noexcept { return vars_; }
  // The value bound to `name`, or an empty view.
  std::string_view Var(std::string_view name) const noexcept;
  void SetVars(PathVars vars) noexcept { vars_ = std::move(vars); }

 private:
  std::shared_ptr<const RequestHead> head_;
  std::shared_ptr<BodyReader> body_;
  Context ctx_;
  PathVars vars_;
};

}  // namespace vantor::httpserver
