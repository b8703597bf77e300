#include "lib/httpserver/timeoutstage.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "lib/httpserver/bufferingwriter.h"

namespace vantor::httpserver {
namespace {

enum Event : int { kCompleted = 1, kFailed, kDeadline, kClientGone };

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// The inner task's body: refused once the stage has returned, because the connection
// that carries the body then belongs to the server again.
class ClosableBodyReader final : public BodyReader {
 public:
  explicit ClosableBodyReader(std::shared_ptr<BodyReader> source) noexcept : source_(std::move(source)) {}
  void Close() noexcept { closed_.store(true, std::memory_order_release); }
  asio::awaitable<IoResult> Read(std::span<char> buffer) override {
    if (closed_.load(std::memory_order_acquire))
      co_return IoResult{0, Error("http: invalid Read on closed Body")};
    co_return co_await source_->Read(buffer);
  }

 private:
  std::shared_ptr<BodyReader> source_;
  std::atomic<bool> closed_{false};
};

// What the stage and its inner task share; owned by both.
struct TimeoutState {
  TimeoutState(const asio::any_io_executor& executor, ReplyWriter& real, Request inner)
      : request(std::move(inner)),
        body(std::make_shared<ClosableBodyReader>(request.SharedBody())),
        writer(real, request),
        signal(executor, 4),
        timer(executor) {
    request.SetBody(body);
  }

  Request request;
  std::shared_ptr<ClosableBodyReader> body;
  BufferingWriter writer;
  Signal signal;  // carries the first events of the inner task, the timer and the client
  asio::steady_timer timer;
  std::exception_ptr failure;  // set before kFailed is sent
};

asio::awaitable<void> RunInner(std::shared_ptr<TimeoutState> state, std::shared_ptr<const Handler> next) {
  co_await (*next)(state->writer, state->request);
}

// Ends everything the stage started, on every way out of it.
struct Release {
  TimeoutState& state;
  std::shared_ptr<CancelScope> request_scope;
  std::uint64_t client_gone_handle;

  ~Release() {
    state.timer.cancel();
    if (request_scope && client_gone_handle != 0) request_scope->RemoveCallback(client_gone_handle);
    state.writer.Close();
    state.body->Close();
    if (const auto& scope = state.request.Ctx().Scope()) scope->Cancel(ContextError::kCanceled);
  }
};

void CopyHeaders(const HeaderMap& from, HeaderMap& to) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    bool first_of_name = true;
    for (auto before = from.begin(); before != it; ++before) {
      if (HeaderNameEquals(before->first, it->first)) {
        first_of_name = false;
        break;
      }
    }
    if (first_of_name) to.Del(it->first);
    to.Add(it->first, it->second);
  }
}

}  // namespace

Stage TimeoutStage(std::chrono::nanoseconds timeout) {
  return [timeout](Handler next) -> Handler {
    auto shared_next = std::make_shared<const Handler>(std::move(next));
    return [timeout, shared_next](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      if (request.Header().Get("Upgrade") == "websocket") {
        co_await (*shared_next)(reply, request);
        co_return;
      }
      const auto deadline = SteadyClock::now() + timeout;
      auto executor = co_await asio::this_coro::executor;
      auto state = std::make_shared<TimeoutState>(
          executor, reply, request.WithContext(request.Ctx().WithCancelAndDeadline(deadline)));

      Release release{*state, request.Ctx().Scope(), 0};
      if (release.request_scope) {
        release.client_gone_handle = release.request_scope->OnCancel(
            [state](ContextError) { state->signal.try_send(boost::system::error_code(), int{kClientGone}); });
      }
      state->timer.expires_at(deadline);
      state->timer.async_wait([state](boost::system::error_code ec) {
        if (!ec) state->signal.try_send(boost::system::error_code(), int{kDeadline});
      });
      asio::co_spawn(executor, RunInner(state, shared_next), [state](std::exception_ptr failure) {
        state->failure = failure;
        state->signal.try_send(boost::system::error_code(), int{failure ? kFailed : kCompleted});
      });

      auto [ec, event] = co_await state->signal.async_receive(asio::as_tuple(asio::use_awaitable));
      // A handler that ends because its deadline passed (a backend call cut short) may be
      // seen before the timer: once the deadline has passed, the time-out decides.
      if (!ec && event == kCompleted && SteadyClock::now() < deadline) {
        BufferingWriter::Reply buffered = state->writer.TakeAndClose();
        CopyHeaders(buffered.header, reply.Header());
        reply.WriteHeader(buffered.status);
        if (!buffered.body.empty()) co_await reply.Write(buffered.body);
        co_return;
      }
      if (!ec && event == kFailed) {
        state->writer.Close();
        std::rethrow_exception(state->failure);
      }
      state->writer.Close();
      reply.WriteHeader(state->request.Ctx().Err() == ContextError::kCanceled ? 499 : 503);
      co_await reply.Write(kTimeoutBody);
    };
  };
}

}  // namespace vantor::httpserver
