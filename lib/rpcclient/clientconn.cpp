/*
 * Every call starts by finding its method's entry (call name, breaker, metrics), passes the stages
 * in order and ends up in the pool, unless something on the way ends it early through HandOff. The
 * entries are shared between threads under a reader-writer lock, while the other members used by a
 * call are set once in the constructor.
 */
#include "lib/rpcclient/clientconn.h"

#include <mutex>

#include "lib/base/pathclean.h"
#include "lib/rpcclient/callstages.h"
#include "lib/rpcclient/messagecheck.h"

namespace vantor::rpcclient {
namespace {

std::unique_ptr<breaker::Registry> OwnRegistryUnless(breaker::Registry* given) {
  return given != nullptr ? nullptr : std::make_unique<breaker::Registry>();
}

}  // namespace

// Initialisation follows the order of declaration: options_ comes before the members that read it,
// and own_breakers_ before the reference that may point into it.
ClientConn::ClientConn(std::string target, Options options)
    : target_(std::move(target)),
      options_(std::move(options)),
      own_breakers_(OwnRegistryUnless(options_.breakers)),
      breakers_(options_.breakers != nullptr ? *options_.breakers : *own_breakers_),
      send_auth_(!options_.app.empty() && !options_.token.empty()),
      stages_(DefaultStages(target_, StageParts{options_.timeout, options_.log, options_.tracer,
                                                options_.metrics, options_.clock})),
      pool_(options_.pool) {}

std::string ClientConn::CallName(std::string_view method) const { return JoinPath(target_, method); }

// The common case takes only the shared lock. On a miss the entry is prepared without a lock, so
// two threads may both prepare one; try_emplace keeps the first and both get that. The returned
// reference outlives the lock because entries are not erased and a rehash does not move the
// elements of an unordered_map.
const std::pair<const std::string, ClientConn::MethodEntry>& ClientConn::Lookup(std::string_view method) {
  {
    std::shared_lock lock(methods_mutex_);
    if (auto it = methods_.find(method); it != methods_.end()) return *it;
  }
  std::string call_name = CallName(method);
  breaker::Breaker& breaker = breakers_.Get(call_name);
  ClientMetrics::Method* series =
      options_.metrics != nullptr ? &options_.metrics->ForMethod(method) : nullptr;
  std::unique_lock lock(methods_mutex_);
  return *methods_.try_emplace(std::string(method), MethodEntry{std::move(call_name), &breaker, series})
              .first;
}

void ClientConn::Start(std::shared_ptr<UnaryCall> call) {
  UnaryCall& c = *call;
  const auto& [method, entry] = Lookup(c.Method());
  // This points at the map's own key, which stays in place, so the method name needs no copy.
  c.wire_method_ = &method;
  c.Stages().call_name = entry.call_name;
  c.Stages().breaker = entry.breaker;
  c.Stages().metrics = entry.metrics;
  c.stages_ = &stages_;
  // From here the call holds itself, and `call` is empty; the code below must go through `c`.
  c.self_ = std::move(call);
  // A request that cannot be encoded ends here, before the stages: it never reaches the
  // backend, so it does not count against the backend's breaker either (a client could
  // otherwise open the breaker for everyone by sending such requests).
  if (!StringFieldsAreUtf8(c.Request())) {
    c.SetStatus(CallStatus::WithCode(Code::kInternal, kInvalidUtf8Marshal));
    c.HandOff();
    return;
  }
  for (const auto& stage : stages_) {
    // Counted before the stage runs, so a stage that refuses is included: if the second one
    // returns false, the count is 2.
    ++c.stages_entered_;
    if (!stage->Before(c)) {
      c.HandOff();
      return;
    }
  }
  Send(c.self_);
}

void ClientConn::Send(const std::shared_ptr<UnaryCall>& call) {
  UnaryCall& c = *call;
  // A caller that already gave up, or a deadline already passed, ends the call here.
  const ContextError gone = c.Ctx().Err();
  const auto deadline = c.Deadline();
  if (gone != ContextError::kNone || (deadline && c.Ctx().Time().Now() >= *deadline)) {
    // The context's own reason wins over a passed deadline when both apply.
    c.SetStatus(CanceledStatus(gone != ContextError::kNone ? gone : ContextError::kDeadlineExceeded));
    c.HandOff();
    return;
  }
  if (send_auth_) {
    c.auth_app_ = options_.app;
    c.auth_token_ = options_.token;
  }
  if (const auto& scope = c.Ctx().Scope()) {
    // The callback holds the call weakly: a scope that lives longer does not keep a finished call
    // in memory, and a late cancel finds nothing to do.
    std::weak_ptr<UnaryCall> weak = call;
    c.cancel_handle_ = scope->OnCancel([weak](ContextError why) {
      if (auto alive = weak.lock()) alive->Cancel(why);
    });
  }
  // Last step, because the call may complete on another thread as soon as the pool has it.
  pool_.Start(call);
}

}  // namespace vantor::rpcclient
