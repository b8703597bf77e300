// Unary calls for callers on an asio executor (coroutines with asio::use_awaitable, or
// any other completion token) and for plain callbacks.
//
// The connection's loop thread that ends a call only hands it off: the stages unwind and the
// completion runs on the executor associated with the completion handler (for a
// coroutine, its own executor), which is kept busy (outstanding work) while the call is
// in flight. A cancellation emitted on the handler's cancellation slot cancels the call,
// which then completes with "context canceled".
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/base/error.h"
#include "lib/rpcclient/clientconn.h"
#include "lib/rpcclient/replypool.h"

namespace vantor::rpcclient {

namespace asio = boost::asio;

namespace detail {

template <typename ReplyT>
Result<ReplyT> TakeOutcome(const CallStatus& status, ReplyT& reply) {
  if (!status.ok()) return Error(status.Text());
  return Result<ReplyT>(std::move(reply));
}

template <typename RequestT, typename ReplyT, typename Handler>
class AsioCall final : public UnaryCall {
 public:
  AsioCall(Context ctx, std::string_view method, RequestT request, Handler handler)
      : UnaryCall(std::move(ctx), method, request_, reply_),
        request_(std::move(request)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void WatchCancellation() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<UnaryCall> weak = shared_from_this();
    slot.assign([weak](asio::cancellation_type) {
      if (auto call = weak.lock()) call->Cancel(ContextError::kCanceled);
    });
  }

 private:
  // From the connection's loop (or the thread that started a call ended early) to the
  // handler's executor; the stages unwind and the handler runs there.
  void HandOff() override {
    auto self = std::static_pointer_cast<AsioCall>(shared_from_this());
    asio::post(work_, [self = std::move(self)] { self->Resume(); });
  }

  void TakeReplyStorage() override {
    if (reply_taken_) return;
    reply_taken_ = true;
    reply_ = ReplyPool<ReplyT>::Take();
  }

  void OnComplete() override {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    std::move(handler_)(TakeOutcome(Status(), reply_));
  }

  RequestT request_;
  ReplyT reply_;
  bool reply_taken_ = false;
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

template <typename RequestT, typename ReplyT, typename Callback>
class CallbackCall final : public UnaryCall {
 public:
  CallbackCall(Context ctx, std::string_view method, RequestT request, Callback callback)
      : UnaryCall(std::move(ctx), method, request_, reply_),
        request_(std::move(request)),
        callback_(std::move(callback)) {}

 private:
  void OnComplete() override { std::move(callback_)(TakeOutcome(Status(), reply_)); }

  RequestT request_;
  ReplyT reply_;
  Callback callback_;
};

}  // namespace detail

// Starts the unary call of `method` with `request` through `conn` and completes `token`
// with Result<ReplyT>: the reply, or the error whose text is the call's error text.
// `method` must stay valid while the call is in flight (a string literal, usually).
template <typename ReplyT, typename RequestT, typename CompletionToken>
auto AsyncUnaryCall(ClientConn& conn, Context ctx, std::string_view method, RequestT request,
                    CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Result<ReplyT>)>(
      [&conn, method](auto handler, Context ctx, RequestT request) {
        using Call = detail::AsioCall<RequestT, ReplyT, std::decay_t<decltype(handler)>>;
        auto call = std::make_shared<Call>(std::move(ctx), method, std::move(request), std::move(handler));
        call->WatchCancellation();
        conn.Start(std::move(call));
      },
      token, std::move(ctx), std::move(request));
}

// Starts the unary call and calls `callback(Result<ReplyT>)` once, on the connection's loop thread
// that ended the call (or on this thread when the call ends before it is sent). The
// callback should only hand the outcome off.
template <typename ReplyT, typename RequestT, typename Callback>
void StartUnaryCall(ClientConn& conn, Context ctx, std::string_view method, RequestT request,
                    Callback callback) {
  using Call = detail::CallbackCall<RequestT, ReplyT, std::decay_t<Callback>>;
  conn.Start(std::make_shared<Call>(std::move(ctx), method, std::move(request), std::move(callback)));
}

}  // namespace vantor::rpcclient
