#include "lib/httpserver/timeoutstage.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "lib/base/awaitable.h"
#include "lib/base/blockallocator.h"
#include "lib/base/deadlinelist.h"
#include "lib/httpserver/bufferingwriter.h"

namespace vantor::httpserver {
namespace {

enum Event : int { kNone = 0, kCompleted, kFailed, kDeadline, kClientGone };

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

struct TimeoutState;
void ResumeWaiting(std::shared_ptr<TimeoutState> state);

// What the stage and its inner task share; owned by both (and by the loop's deadline
// list while the stage waits). The first of the events (the inner task ends, the
// deadline passes, the client goes away) wins and resumes the stage. The inner task and
// the deadline report on the stage's executor; the client's going away may be noticed on
// any thread, so it is recorded at once and resumes by a post.
struct TimeoutState final : DeadlineList::Entry {
  TimeoutState(const asio::any_io_executor& executor, ReplyWriter& real, Request inner)
      : request(std::move(inner)),
        body(std::allocate_shared<ClosableBodyReader>(BlockAllocator<ClosableBodyReader>(),
                                                      request.SharedBody())),
        writer(real, request),
        executor(executor) {
    request.SetBody(body);
  }

  // The list's timer runs on its loop, which need not be the stage's own executor (a
  // strand, say), so the stage is resumed through that executor.
  void Due(std::shared_ptr<DeadlineList::Entry> self) override {
    if (!Record(kDeadline)) return;
    asio::post(executor, [state = std::static_pointer_cast<TimeoutState>(std::move(self))]() mutable {
      ResumeWaiting(std::move(state));
    });
  }

  // True when `event` is the first one.
  bool Record(Event event) noexcept {
    Event none = kNone;
    return first.compare_exchange_strong(none, event, std::memory_order_acq_rel);
  }

  Request request;
  std::shared_ptr<ClosableBodyReader> body;
  BufferingWriter writer;
  asio::any_io_executor executor;
  std::exception_ptr failure;  // set before kFailed is recorded
  std::atomic<Event> first{kNone};
  std::optional<ParkedCoroutine> waiting;  // the stage, while it waits for the first event
};

// On the stage's executor: resumes the stage when it waits. The reference to the state
// is dropped first, since the rest of the request may run inside this call and the
// state should go as soon as the stage is done with it (the waiting stage holds it).
void ResumeWaiting(std::shared_ptr<TimeoutState> state) {
  if (!state->waiting) return;
  ParkedCoroutine resume = std::move(*state->waiting);
  state->waiting.reset();
  state.reset();
  std::move(resume)();
}

// Ends everything the stage started, on every way out of it.
struct Release {
  TimeoutState& state;
  DeadlineList& deadlines;
  std::shared_ptr<CancelScope> request_scope;
  std::uint64_t client_gone_handle;

  ~Release() {
    deadlines.Remove(state);
    if (request_scope && client_gone_handle != 0) request_scope->RemoveCallback(client_gone_handle);
    state.writer.Close();
    state.body->Close();
    if (const auto& scope = state.request.Ctx().Scope()) scope->Cancel(ContextError::kCanceled);
  }
};

// The names come from a header map, so they are canonical already.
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
    to.AddCanonical(it->first, it->second);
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
      const Clock& clock = request.Ctx().Time();
      const auto deadline = clock.Now() + timeout;
      auto executor = co_await asio::this_coro::executor;
      // Every request makes one: its memory (and the body reader's) is kept per thread.
      auto state = std::allocate_shared<TimeoutState>(
          BlockAllocator<TimeoutState>(), executor, reply,
          request.WithContext(request.Ctx().WithCancelAndDeadline(deadline)));

      Release release{*state, DeadlineList::Of(executor), request.Ctx().Scope(), 0};
      if (release.request_scope) {
        // The client's going away may be noticed on any thread.
        release.client_gone_handle = release.request_scope->OnCancel([state](ContextError) {
          if (state->Record(kClientGone))
            asio::post(state->executor, [state]() mutable { ResumeWaiting(std::move(state)); });
        });
      }
      // The list holds the state until the stage ends (Release takes it out), so the state
      // (and the request body it holds) goes as soon as the stage and its inner task are done.
      release.deadlines.Add(state, deadline, executor, clock);
      // The inner task: its completion handler keeps alive what it reads, the state and
      // the next handler, until it ends (it may outlive this stage).
      asio::co_spawn(executor, (*shared_next)(state->writer, state->request),
                     [state, shared_next](std::exception_ptr failure) mutable {
                       state->failure = failure;
                       if (state->Record(failure ? kFailed : kCompleted)) ResumeWaiting(std::move(state));
                     });

      if (state->first.load(std::memory_order_acquire) == kNone) {
        auto park = [&state](ParkedCoroutine handler) { state->waiting.emplace(std::move(handler)); };
        co_await Park(park);
      }
      const Event event = state->first.load(std::memory_order_acquire);
      // A handler that ends because its deadline passed (a backend call cut short) may be
      // seen before the timer: once the deadline has passed, the time-out decides.
      if (event == kCompleted && clock.Now() < deadline) {
        const BufferingWriter::Reply buffered = state->writer.TakeAndClose();
        CopyHeaders(buffered.header, reply.Header());
        reply.WriteHeader(buffered.status);
        if (!buffered.body.empty()) co_await reply.Write(buffered.body);
        co_return;
      }
      if (event == kFailed) {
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
