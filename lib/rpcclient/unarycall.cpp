#include "lib/rpcclient/unarycall.h"

#include "lib/rpcclient/channelpool.h"

namespace vantor::rpcclient {

UnaryCall::UnaryCall(Context ctx, std::string_view method, const google::protobuf::Message& request,
                     google::protobuf::Message& reply)
    : ctx_(std::move(ctx)), method_(method), request_(request), reply_(reply) {}

UnaryCall::~UnaryCall() = default;

std::optional<SteadyClock::time_point> UnaryCall::Deadline() const noexcept {
  std::optional<SteadyClock::time_point> deadline = ctx_.Deadline();
  if (limit_ && (!deadline || *limit_ < *deadline)) deadline = limit_;
  return deadline;
}

void UnaryCall::LimitDeadline(SteadyClock::time_point deadline) noexcept {
  if (!limit_ || deadline < *limit_) limit_ = deadline;
}

void UnaryCall::Cancel(ContextError why) {
  if (why == ContextError::kNone) return;
  ContextError expected = ContextError::kNone;
  if (!cancel_reason_.compare_exchange_strong(expected, why)) return;
  // Before the call reaches the pool nothing more is needed: it is ended with this
  // reason as soon as it is sent. After it ended, the pool finds nothing to cancel.
  if (ChannelPool* pool = pool_.load()) pool->Cancel(*this);
}

void UnaryCall::Resume() {
  std::shared_ptr<UnaryCall> keep = std::move(self_);
  if (cancel_handle_ != 0) {
    if (const auto& scope = ctx_.Scope()) scope->RemoveCallback(cancel_handle_);
    cancel_handle_ = 0;
  }
  if (stages_ != nullptr) {
    for (std::size_t i = stages_entered_; i > 0; --i) (*stages_)[i - 1]->After(*this);
  }
  OnComplete();
}

}  // namespace vantor::rpcclient
