// One unary call on its way through the client: the caller's context, the method, the
// request and reply messages, the outcome, and what the stages keep for the call.
//
// A caller adapter (callback or coroutine) derives from UnaryCall, hands it to
// ClientConn::Start and receives OnComplete exactly once. The call keeps itself alive
// from Start until OnComplete has returned.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/breaker/breaker.h"
#include "lib/rpcclient/callhooks.h"
#include "lib/rpcclient/callstream.h"
#include "lib/rpcclient/status.h"

namespace vantor::rpcclient {

class CallStage;
class ChannelPool;
struct BackendConn;

class UnaryCall : public std::enable_shared_from_this<UnaryCall> {
 public:
  // `method` must stay valid until the call completes (a string literal, usually).
  UnaryCall(Context ctx, std::string_view method, const google::protobuf::Message& request,
            google::protobuf::Message& reply);
  virtual ~UnaryCall();
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;

  // The context of the call; a stage may replace it with a derived one.
  const Context& Ctx() const noexcept { return ctx_; }
  void SetCtx(Context ctx) noexcept { ctx_ = std::move(ctx); }

  // The full method path, such as "/Vantor/GetBaseGoodsStandClassify".
  std::string_view Method() const noexcept { return method_; }
  const google::protobuf::Message& Request() const noexcept { return request_; }
  google::protobuf::Message& Reply() noexcept { return reply_; }
  // Gives the reply message recycled storage, from this thread's pool, once: called on
  // the thread that decodes the reply, right before it does, or earlier on the caller's
  // thread when the reply will be decoded on another one (so messages go back to the
  // pool they came from). A call waiting for its reply then holds no tree's storage.
  virtual void TakeReplyStorage() {}

  // The outcome; success until a stage or the transport sets otherwise.
  const CallStatus& Status() const noexcept { return status_; }
  void SetStatus(CallStatus status) noexcept { status_ = std::move(status); }

  // The encoded size of the reply message, once one has arrived (0 before).
  std::size_t ReplySize() const noexcept { return stream_.reply_size; }

  // The deadline of the backend call: the context's, narrowed by LimitDeadline; on the
  // context's clock.
  std::optional<SteadyClock::time_point> Deadline() const noexcept;
  void LimitDeadline(SteadyClock::time_point deadline) noexcept;

  // The caller gave up (`why` is kCanceled or kDeadlineExceeded): ends the backend call
  // or the wait for a ready connection; the call then completes with status Canceled
  // ("context canceled") or DeadlineExceeded ("context deadline exceeded"). Safe from
  // any thread at any time, also after completion (then it does nothing).
  void Cancel(ContextError why = ContextError::kCanceled);

  // What the stages keep for one call; each field belongs to one stage.
  struct StageData {
    std::string_view call_name;                 // target and method, cleaned (set by the connection)
    breaker::Breaker* breaker = nullptr;        // the breaker of the call name (likewise)
    ClientMetrics::Method* metrics = nullptr;   // the method's metric series (likewise; null: none)
    ClientSpan* span = nullptr;                 // tracing: the call's client span, its tracer's
    SteadyClock::time_point started{};          // call log: when the call started
    SteadyClock::time_point metrics_started{};  // metrics: likewise
    std::optional<breaker::Promise> promise;    // breaker: the permission to report on
  };
  StageData& Stages() noexcept { return stage_data_; }

 protected:
  // Called once when the backend call has ended (on the loop of the connection that
  // carried it, or on the thread that found it could not be sent). It must make Resume run, here or on
  // another thread.
  virtual void HandOff() { Resume(); }
  // Called once, by Resume, after the stages have unwound; Status() is final.
  virtual void OnComplete() = 0;
  // Unwinds the stages in reverse order, then calls OnComplete.
  void Resume();

 private:
  friend class ClientConn;
  friend class ChannelPool;
  friend class H2Channel;
  friend class H2Transport;
  friend struct CallDeadline;

  Context ctx_;
  const std::string_view method_;
  const google::protobuf::Message& request_;
  google::protobuf::Message& reply_;
  CallStatus status_;
  std::optional<SteadyClock::time_point> limit_;
  StageData stage_data_;

  // Set by ClientConn::Start.
  const std::string* wire_method_ = nullptr;  // the method, kept by the connection
  std::shared_ptr<UnaryCall> self_;
  const std::vector<std::unique_ptr<CallStage>>* stages_ = nullptr;
  std::size_t stages_entered_ = 0;

  // Transport state, used by ChannelPool and the connection that carries the call.
  std::atomic<ChannelPool*> pool_{nullptr};
  std::shared_ptr<BackendConn> conn_;
  std::int64_t sent_at_ns_ = 0;
  bool sent_again_ = false;  // the server never saw the first attempt; it was sent once more
  std::atomic<ContextError> cancel_reason_{ContextError::kNone};
  std::uint64_t cancel_handle_ = 0;
  // The "app" and "token" metadata sent with the call besides the context's (empty:
  // none); views of the connection's settings.
  std::string_view auth_app_;
  std::string_view auth_token_;
  CallStream stream_;
};

// One stage around the backend call. Stages are built once per connection and shared by
// every call; what they keep for a call lives in the call.
class CallStage {
 public:
  virtual ~CallStage() = default;
  // On the way out, in order. Returning false ends the call here (the stage has set the
  // status); the stages that already ran, this one included, then get After.
  virtual bool Before(UnaryCall& call) = 0;
  // On the way back, in reverse order.
  virtual void After(UnaryCall& call) = 0;
};

}  // namespace vantor::rpcclient
