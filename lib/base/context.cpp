/*
 * Carries a request's state as an immutable State behind a shared pointer. A derivation copies
 * that state, changes the copy while nobody else can see it, and publishes it as const, so
 * contexts already handed out do not change. Cancellation lives beside it in CancelScope objects
 * that form a tree: a child registers a callback with its parent, and Cancel passes the cause down
 * through such callbacks. A deadline is only compared with the clock when Err is asked; its
 * passing does not cancel the scope or run its callbacks.
 */
#include "lib/base/context.h"

#include "lib/base/blockallocator.h"
#include "lib/base/hexdigit.h"
#include "lib/base/metadatalists.h"

namespace vantor {
namespace {

// A request derives a few contexts (its deadline, its spans, the backend call's
// metadata) and cancellation scopes; their blocks are kept per thread for the next one.
template <typename T>
using StateAllocator = BlockAllocator<T>;

template <std::size_t N>
bool AnyNonZero(const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes)
    if (b != 0) return true;
  return false;
}

template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  if (!AnyNonZero(bytes)) return {};
  std::string out(N * 2, '0');
  for (std::size_t i = 0; i < N; ++i) {
    // High half first, so the byte 0xa7 becomes "a7" and the text reads in byte order.
    out[2 * i] = kLowerHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

bool SpanContext::HasTraceId() const noexcept { return AnyNonZero(trace_id); }
bool SpanContext::HasSpanId() const noexcept { return AnyNonZero(span_id); }
std::string SpanContext::TraceIdHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id); }

std::string_view ContextErrorText(ContextError error) noexcept {
  switch (error) {
    case ContextError::kCanceled:
      return "context canceled";
    case ContextError::kDeadlineExceeded:
      return "context deadline exceeded";
    case ContextError::kNone:
      break;
  }
  return {};
}

std::shared_ptr<CancelScope> CancelScope::Make(const std::shared_ptr<CancelScope>& parent) {
  auto scope = std::allocate_shared<CancelScope>(StateAllocator<CancelScope>(), MakeKey());
  if (parent) {
    // The parent's callback holds the child weakly; a strong pointer would keep each child alive
    // until its parent ended or went away.
    std::weak_ptr<CancelScope> weak = scope;
    scope->parent_ = parent;
    // When the parent has already ended, OnCancel runs the callback at once, so the new scope is
    // returned already cancelled with the parent's cause and the handle is 0.
    scope->parent_handle_ = parent->OnCancel([weak](ContextError why) {
      if (auto child = weak.lock()) child->Cancel(why);
    });
  }
  return scope;
}

CancelScope::~CancelScope() {
  // Without this a long-lived parent would collect a dead callback for every child it ever had.
  // Handle 0 means there is nothing to take back: no parent, or one that had already ended.
  if (parent_handle_ != 0)
    if (auto parent = parent_.lock()) parent->RemoveCallback(parent_handle_);
}

void CancelScope::Cancel(ContextError why) {
  if (why == ContextError::kNone) return;
  // The callbacks are moved out under the lock and run after it is released, because they may call
  // OnCancel or RemoveCallback on this same scope, and the mutex is not recursive.
  std::array<Entry, kInlineCallbacks> run_inline;
  std::size_t run_inline_count = 0;
  std::vector<Entry> run_more;
  {
    std::lock_guard lock(mutex_);
    ContextError expected = ContextError::kNone;
    // Only the call that moves the error away from kNone goes on, so the first cause stays and
    // later calls run nothing.
    if (!error_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return;
    for (; run_inline_count < inline_used_; ++run_inline_count) {
      run_inline[run_inline_count] = std::move(inline_callbacks_[run_inline_count]);
      inline_callbacks_[run_inline_count] = Entry();
    }
    inline_used_ = 0;
    run_more.swap(more_callbacks_);
  }
  // Inline entries come first and the heap ones after them, which is the order of registration.
  // Handle 0 marks an entry RemoveCallback has blanked, whose callback is empty and must not be
  // called.
  for (std::size_t i = 0; i < run_inline_count; ++i)
    if (run_inline[i].first != 0) run_inline[i].second(why);
  for (auto& [handle, fn] : run_more) fn(why);
}

std::uint64_t CancelScope::OnCancel(Callback fn) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that Cancel holds while it sets the error and empties the lists. A
    // callback is therefore either stored in time to be collected or sees the error and runs
    // below; it cannot be lost in between.
    if (error_.load(std::memory_order_acquire) == ContextError::kNone) {
      std::uint64_t handle = next_handle_++;
      if (inline_used_ < kInlineCallbacks) {
        inline_callbacks_[inline_used_++] = Entry(handle, std::move(fn));
      } else {
        more_callbacks_.emplace_back(handle, std::move(fn));
      }
      return handle;
    }
  }
  // Runs without the lock, so `fn` may use this scope again.
  fn(Err());
  return 0;
}

// Once Cancel has moved the callbacks out, the handle is no longer found and the callback still
// runs, possibly while this returns. A caller must not take the return as proof that the callback
// is finished.
void CancelScope::RemoveCallback(std::uint64_t handle) {
  if (handle == 0) return;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < inline_used_; ++i) {
    if (inline_callbacks_[i].first == handle) {
      // Blanked in place instead of closing the gap, so inline_used_ still counts the slot and
      // Cancel skips it.
      inline_callbacks_[i] = Entry();
      return;
    }
  }
  for (auto it = more_callbacks_.begin(); it != more_callbacks_.end(); ++it) {
    if (it->first == handle) {
      more_callbacks_.erase(it);
      return;
    }
  }
}

struct Context::State {
  const Clock* clock = &RealClock();
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<CancelScope> scope;
  SpanContext span;
  std::shared_ptr<const vantor::Baggage> baggage;
  std::vector<KeyValue> metadata;

  State() = default;
  State(const State&) = default;
  // The clock, deadline and scope of `base` with the span, baggage and metadata given:
  // what a derivation replaces is not copied first.
  State(const State& base, SpanContext&& span_in, std::shared_ptr<const vantor::Baggage>&& baggage_in,
        std::vector<KeyValue>&& metadata_in)
      : clock(base.clock),
        deadline(base.deadline),
        scope(base.scope),
        span(std::move(span_in)),
        baggage(std::move(baggage_in)),
        metadata(std::move(metadata_in)) {}
  ~State() {
    // A vector without capacity owns no storage, so there is nothing to hand over.
    if (metadata.capacity() != 0) MetadataLists::Give(std::move(metadata));
  }
};

const std::shared_ptr<const Context::State>& Context::BackgroundState() {
  // Never destroyed, so contexts held by static objects stay valid at exit.
  static const auto* state = new std::shared_ptr<const State>(std::make_shared<State>());
  return *state;
}

Context::Context() : state_(BackgroundState()) {}
Context::Context(std::shared_ptr<const State> state) : state_(std::move(state)) {}

Context::Context(const Clock& clock) : state_(BackgroundState()) {
  // The background state already has this clock, so it is shared and nothing is allocated.
  if (&clock == state_->clock) return;
  auto state = std::allocate_shared<State>(StateAllocator<State>());
  state->clock = &clock;
  state_ = std::move(state);
}

const Clock& Context::Time() const noexcept { return *state_->clock; }

std::optional<SteadyClock::time_point> Context::Deadline() const noexcept { return state_->deadline; }

ContextError Context::Err() const noexcept {
  // The scope is asked before the clock, so a context cancelled before its deadline keeps
  // reporting that cause after the deadline has passed too.
  if (state_->scope) {
    ContextError err = state_->scope->Err();
    if (err != ContextError::kNone) return err;
  }
  if (state_->deadline && state_->clock->Now() >= *state_->deadline) return ContextError::kDeadlineExceeded;
  return ContextError::kNone;
}

const std::shared_ptr<CancelScope>& Context::Scope() const noexcept { return state_->scope; }
const SpanContext& Context::Span() const noexcept { return state_->span; }
const vantor::Baggage& Context::Baggage() const noexcept {
  static const vantor::Baggage* const empty = new vantor::Baggage();
  return state_->baggage ? *state_->baggage : *empty;
}
const std::shared_ptr<const vantor::Baggage>& Context::SharedBaggage() const noexcept {
  return state_->baggage;
}
const std::vector<KeyValue>& Context::Metadata() const noexcept { return state_->metadata; }

// `change` runs before this returns, which is why callers may capture their parameters by
// reference and move out of them.
Context Context::Derive(const std::function<void(State&)>& change) const {
  auto next = std::allocate_shared<State>(StateAllocator<State>(), *state_);
  change(*next);
  return Context(std::move(next));
}

Context Context::WithDeadline(SteadyClock::time_point deadline) const {
  return Derive([deadline](State& s) {
    // A deadline can only move closer: with 5 s left, asking for 8 s keeps 5 s and asking for 2 s
    // gives 2 s.
    if (!s.deadline || deadline < *s.deadline) s.deadline = deadline;
  });
}

Context Context::WithCancel() const {
  // At this point s.scope is still the copied current scope, which becomes the parent; from the
  // background context it is null and the new scope is a root.
  return Derive([](State& s) { s.scope = CancelScope::Make(s.scope); });
}

Context Context::WithCancelAndDeadline(SteadyClock::time_point deadline) const {
  return Derive([deadline](State& s) {
    s.scope = CancelScope::Make(s.scope);
    if (!s.deadline || deadline < *s.deadline) s.deadline = deadline;
  });
}

Context Context::WithScope(std::shared_ptr<CancelScope> scope) const {
  // Replaces the scope without linking the two: cancelling the former one reaches this context
  // only if `scope` descends from it.
  return Derive([&scope](State& s) { s.scope = std::move(scope); });
}

Context Context::WithSpan(SpanContext span) const {
  return Derive([&span](State& s) { s.span = std::move(span); });
}

Context Context::WithBaggage(std::shared_ptr<const vantor::Baggage> baggage) const {
  return Derive([&baggage](State& s) { s.baggage = std::move(baggage); });
}

Context Context::WithSpanAndBaggage(SpanContext span, std::shared_ptr<const vantor::Baggage> baggage) const {
  return Context(std::allocate_shared<State>(StateAllocator<State>(), *state_, std::move(span),
                                             std::move(baggage), std::vector<KeyValue>(state_->metadata)));
}

Context Context::WithMetadata(std::string key, std::string value) const {
  // Pairs are appended without looking for the key, so adding the same key twice keeps both, in
  // order.
  return Derive([&key, &value](State& s) { s.metadata.emplace_back(std::move(key), std::move(value)); });
}

Context Context::WithSpanAndMetadata(SpanContext span, std::vector<KeyValue> metadata) const {
  // The current metadata is replaced, so unlike Derive this does not copy it first.
  return Context(std::allocate_shared<State>(StateAllocator<State>(), *state_, std::move(span),
                                             std::shared_ptr<const vantor::Baggage>(state_->baggage),
                                             std::move(metadata)));
}

}  // namespace vantor
