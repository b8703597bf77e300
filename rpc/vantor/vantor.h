// The client side of the Vantor service: the interface `Vantor` through which the
// gateway calls the backend, the stub `vantorClient` over one client connection, and
// `defaultVantor`, which wraps the RPC client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/rpcclient/client.h"
#include "lib/rpcclient/replypool.h"
#include "rpc/vantor/messages.h"

namespace vantor::rpc {

namespace asio = boost::asio;

// The method's full path on the wire.
inline constexpr std::string_view kGetBaseGoodsStandClassifyMethod = "/Vantor/GetBaseGoodsStandClassify";

// The reply, or the call's error (its text as the client reports it, such as
// "rpc error: code = Unavailable desc = ..." or "circuit breaker is open").
using ClassifyResult = Result<ClassifyResp>;
using ClassifyCallback = std::function<void(ClassifyResult)>;

// Hands back a reply the caller is done with: a later call on this thread decodes its
// reply into it instead of allocating a new tree. `bytes` is about the size of its
// content (its JSON text, say), which bounds how much this thread keeps.
inline void RecycleReply(ClassifyResp&& reply, std::size_t bytes) {
  rpcclient::ReplyPool<ClassifyResp>::Give(std::move(reply), bytes);
}

class Vantor {
 public:
  virtual ~Vantor() = default;

  // One call with the caller's context (deadline, cancellation, span, metadata). The
  // awaiting coroutine resumes on its own executor; cancelling the context (or the
  // coroutine's cancellation slot) ends the call with "context canceled".
  virtual asio::awaitable<ClassifyResult> GetBaseGoodsStandClassify(Context ctx, ClassifyReq request) = 0;

  // The same call reported to `done`, once, on the connection's loop thread that ended the call (or
  // on this thread when the call ends before it is sent). `done` should only hand off.
  virtual void GetBaseGoodsStandClassify(Context ctx, ClassifyReq request, ClassifyCallback done) = 0;
};

// The stub over one client connection: forwards context and request unchanged.
class vantorClient final {
 public:
  explicit vantorClient(rpcclient::ClientConn& conn) noexcept : conn_(conn) {}

  asio::awaitable<ClassifyResult> GetBaseGoodsStandClassify(Context ctx, ClassifyReq request);
  void GetBaseGoodsStandClassify(Context ctx, ClassifyReq request, ClassifyCallback done);

 private:
  rpcclient::ClientConn& conn_;
};

// `Vantor` over the RPC client it holds: each call takes the client's connection and
// calls the stub over it.
class defaultVantor final : public Vantor {
 public:
  explicit defaultVantor(std::unique_ptr<rpcclient::RpcClient> client) noexcept
      : client_(std::move(client)) {}

  asio::awaitable<ClassifyResult> GetBaseGoodsStandClassify(Context ctx, ClassifyReq request) override;
  void GetBaseGoodsStandClassify(Context ctx, ClassifyReq request, ClassifyCallback done) override;

  rpcclient::RpcClient& Client() noexcept { return *client_; }

 private:
  std::unique_ptr<rpcclient::RpcClient> client_;
};

}  // namespace vantor::rpc
