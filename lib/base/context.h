// The request `Context`: one small immutable value passed down every call path.
//
// It carries the deadline with the clock it is measured on, the cancellation signal, the
// span context in effect with its baggage, and the outgoing call metadata. Copies are
// cheap (one shared pointer); a stage that adds something derives a new context and
// leaves the original unchanged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/inlinefunction.h"

namespace vantor {

// Identifiers of the span in effect (W3C trace context).
struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t trace_flags = 0;
  bool remote = false;
  std::string trace_state;

  bool HasTraceId() const noexcept;
  bool HasSpanId() const noexcept;
  bool IsValid() const noexcept { return HasTraceId() && HasSpanId(); }
  bool Sampled() const noexcept { return (trace_flags & 0x01) != 0; }
  // 32 lower-case hex digits; empty when the identifier is all zeros.
  std::string TraceIdHex() const;
  // 16 lower-case hex digits; empty when the identifier is all zeros.
  std::string SpanIdHex() const;
};

// Why a context ended.
enum class ContextError : std::uint8_t { kNone, kCanceled, kDeadlineExceeded };

// "context canceled", "context deadline exceeded", or empty for kNone.
std::string_view ContextErrorText(ContextError error) noexcept;

// Cancellation shared by a context and everything derived from it. Cancelling a scope
// cancels its children; the first cause wins. Thread-safe.
class CancelScope final : public std::enable_shared_from_this<CancelScope> {
 public:
  // Room for a callback that captures a smart pointer and a little more, in place.
  using Callback = InlineFunction<void(ContextError), 32>;

  // A new scope; when `parent` is given, cancelling the parent cancels this one.
  static std::shared_ptr<CancelScope> Make(const std::shared_ptr<CancelScope>& parent = nullptr);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // Ends the scope with `why` (ignored when already ended) and runs the callbacks once.
  void Cancel(ContextError why);
  ContextError Err() const noexcept { return error_.load(std::memory_order_acquire); }

  // Runs `fn` once when the scope ends; at once (on this thread) when it already has.
  // Returns a handle for RemoveCallback, 0 when `fn` already ran.
  std::uint64_t OnCancel(Callback fn);
  // Forgets a callback that has not run yet.
  void RemoveCallback(std::uint64_t handle);

 private:
  // Only Make constructs scopes (always owned by a shared pointer, made in one piece).
  class MakeKey {
    explicit MakeKey() = default;
    friend class CancelScope;
  };

 public:
  explicit CancelScope(MakeKey) noexcept {}

 private:
  using Entry = std::pair<std::uint64_t, Callback>;  // handle 0: a removed entry
  // Callbacks in the order they were registered: the first ones in the scope itself,
  // since most scopes never get more than two, the rest on the heap.
  static constexpr std::size_t kInlineCallbacks = 2;

  std::atomic<ContextError> error_{ContextError::kNone};
  std::mutex mutex_;
  std::uint64_t next_handle_ = 1;
  std::array<Entry, kInlineCallbacks> inline_callbacks_{};
  std::size_t inline_used_ = 0;
  std::vector<Entry> more_callbacks_;
  std::weak_ptr<CancelScope> parent_;
  std::uint64_t parent_handle_ = 0;
};

// One key/value pair of outgoing metadata.
using KeyValue = std::pair<std::string, std::string>;

// One entry of baggage (W3C Baggage): the key, the value as text (not percent-encoded),
// and the entry's properties as they are propagated (";p1;p2=v"), empty when it has none.
struct BaggageMember {
  std::string key;
  std::string value;
  std::string properties;
  bool operator==(const BaggageMember&) const = default;
};
using Baggage = std::vector<BaggageMember>;

class Context final {
 public:
  // The background context on the real clock: no deadline, never cancelled, no span.
  Context();
  // The background context on `clock`, which must outlive every context derived from it.
  explicit Context(const Clock& clock);

  // The clock the deadline is measured on; contexts derived from this one keep it.
  const Clock& Time() const noexcept;
  // The deadline, when one is set.
  std::optional<SteadyClock::time_point> Deadline() const noexcept;
  // Why the context ended: cancelled, or its deadline has passed; kNone while live.
  ContextError Err() const noexcept;
  // The cancellation scope in effect (null for the background context).
  const std::shared_ptr<CancelScope>& Scope() const noexcept;

  const SpanContext& Span() const noexcept;
  // The baggage in effect; empty when none. Shared, never changed, between derived
  // contexts.
  const vantor::Baggage& Baggage() const noexcept;
  const std::shared_ptr<const vantor::Baggage>& SharedBaggage() const noexcept;
  const std::vector<KeyValue>& Metadata() const noexcept;

  // A derived context whose deadline is the earlier of `deadline` and the current one.
  Context WithDeadline(SteadyClock::time_point deadline) const;
  // A derived context with a fresh cancellation scope that is a child of the current one.
  Context WithCancel() const;
  // WithCancel().WithDeadline(deadline) in one step.
  Context WithCancelAndDeadline(SteadyClock::time_point deadline) const;
  // A derived context with `scope` as its cancellation scope.
  Context WithScope(std::shared_ptr<CancelScope> scope) const;
  Context WithSpan(SpanContext span) const;
  Context WithBaggage(std::shared_ptr<const vantor::Baggage> baggage) const;
  // WithSpan(span).WithBaggage(baggage) in one step.
  Context WithSpanAndBaggage(SpanContext span, std::shared_ptr<const vantor::Baggage> baggage) const;
  // A derived context with one more outgoing metadata pair.
  Context WithMetadata(std::string key, std::string value) const;
  // A derived context with `span` in effect and `metadata` as its whole outgoing
  // metadata, in one step.
  Context WithSpanAndMetadata(SpanContext span, std::vector<KeyValue> metadata) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<const State> state);
  static const std::shared_ptr<const State>& BackgroundState();
  Context Derive(const std::function<void(State&)>& change) const;

  std::shared_ptr<const State> state_;
};

}  // namespace vantor
