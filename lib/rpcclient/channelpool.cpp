#include "lib/rpcclient/channelpool.h"

#include <algorithm>
#include <set>

#include "lib/rpcclient/clientlog.h"

namespace vantor::rpcclient {
namespace {

constexpr std::int64_t kStatIntervalNs = 60'000'000'000;
// How long before the call's own deadline a server's DeadlineExceeded still reads as
// that deadline passing: half the time the call was given when it was sent, from 10 ms
// to 100 ms. A server whose own, tighter deadline ran out earlier keeps its status.
SteadyClock::duration ServerDeadlineSlack(SteadyClock::duration sent_timeout) {
  return std::clamp<SteadyClock::duration>(sent_timeout / 2, std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(100));
}

}  // namespace

namespace {

std::unique_ptr<EventLoops> OwnLoopsUnless(EventLoops* given) {
  if (given != nullptr) return nullptr;
  auto own = std::make_unique<EventLoops>(1);
  own->Start();
  return own;
}

}  // namespace

ChannelPool::ChannelPool(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      created_ns_(NowNs()),
      own_loops_(OwnLoopsUnless(options_.loops)),
      loops_(options_.loops != nullptr ? *options_.loops : *own_loops_),
      random_(options_.seed != 0 ? options_.seed : std::random_device{}()),
      stat_stamp_ns_(created_ns_) {}

ChannelPool::~ChannelPool() {
  std::map<std::string, std::shared_ptr<BackendConn>> conns;
  std::vector<std::shared_ptr<BackendConn>> draining;
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    conns.swap(conns_);
    draining.swap(draining_);
    ready_.clear();
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) {
    waiter.timer.reset();
    Fail(waiter.call, CallStatus::WithCode(Code::kUnavailable, "the client connection is closing"));
  }
  for (auto& [address, conn] : conns) conn->channel->Close();
  for (auto& conn : draining) conn->channel->Close();
  conns.clear();
  draining.clear();
  // The pool's own loop stops before the members it could still reach go.
  own_loops_.reset();
}

std::int64_t ChannelPool::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

Error ChannelPool::UpdateAddresses(std::vector<std::string> addresses) {
  const std::set<std::string> wanted(addresses.begin(), addresses.end());
  std::vector<std::shared_ptr<BackendConn>> dropped;
  std::vector<Waiter> failed;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Error("the client connection is closing");
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (wanted.count(it->first) == 0) {
        dropped.push_back(it->second);
        draining_.push_back(std::move(it->second));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& address : wanted)
      if (conns_.count(address) == 0) conns_.emplace(address, OpenLocked(address));
    RebuildReadyLocked();
    if (conns_.empty()) failed.swap(waiters_);
  }
  for (auto& waiter : failed) {
    waiter.timer.reset();
    Fail(waiter.call, CallStatus::WithCode(Code::kUnavailable, "no backend address available"));
  }
  // The calls in flight on a removed address finish there; it closes after them.
  for (auto& conn : dropped) conn->channel->Drain();
  if (wanted.empty()) return Error("empty address list");
  return Error();
}

std::shared_ptr<BackendConn> ChannelPool::OpenLocked(const std::string& address) {
  auto conn = std::make_shared<BackendConn>();
  conn->address = address;
  conn->channel = std::make_shared<H2Channel>(loops_.Next(), address, options_.channel, clock_,
                                              static_cast<ChannelOwner*>(this));
  conn->channel->Open();
  return conn;
}

void ChannelPool::RebuildReadyLocked() {
  std::vector<std::shared_ptr<BackendConn>> ready;
  for (const auto& [address, conn] : conns_)
    if (conn->state == ChannelState::kReady) ready.push_back(conn);
  const bool changed =
      ready.size() != ready_.size() || !std::equal(ready.begin(), ready.end(), ready_.begin());
  if (!changed) return;
  ready_.swap(ready);
  // A new set of ready connections reports as if counted from the start.
  stat_stamp_ns_.store(created_ns_, std::memory_order_relaxed);
  if (!ready_.empty()) ready_changed_.notify_all();
}

const BackendConn* ChannelPool::FailingLocked() {
  // Every connection failing: one of them, at random, whose reason the call gets.
  if (conns_.empty()) return nullptr;
  for (const auto& [address, conn] : conns_)
    if (conn->state != ChannelState::kTransientFailure && conn->state != ChannelState::kShutdown)
      return nullptr;
  auto it = conns_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(random_() % conns_.size()));
  return it->second.get();
}

bool ChannelPool::WaitForReady(SteadyClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (ready_.empty() && clock_.Now() < deadline) clock_.WaitUntil(lock, ready_changed_, deadline);
  return !ready_.empty();
}

void ChannelPool::Start(std::shared_ptr<UnaryCall> call) {
  call->pool_.store(this);
  Pick(std::move(call), nullptr, false);
}

void ChannelPool::Pick(std::shared_ptr<UnaryCall> call, const BackendConn* avoid, bool defer) {
  std::shared_ptr<BackendConn> conn;
  CallStatus failure;
  {
    std::lock_guard lock(mutex_);
    const ContextError canceled = call->cancel_reason_.load();
    const std::size_t count = ready_.size();
    const auto avoided = std::find_if(ready_.begin(), ready_.end(),
                                      [avoid](const auto& ready) { return ready.get() == avoid; });
    if (canceled != ContextError::kNone) {
      failure = CanceledStatus(canceled);
    } else if (count > 1 && avoided != ready_.end()) {
      // The others only: indexes past the avoided one shift by one.
      const auto skip = static_cast<std::size_t>(avoided - ready_.begin());
      auto at = [this, skip](std::size_t i) -> LoadStats& { return ready_[i < skip ? i : i + 1]->stats; };
      const std::size_t index = PickTwoChoices(count - 1, at, NowNs(), random_);
      conn = ready_[index < skip ? index : index + 1];
    } else if (count > 0) {
      const std::size_t index = PickTwoChoices(
          count, [this](std::size_t i) -> LoadStats& { return ready_[i]->stats; }, NowNs(), random_);
      conn = ready_[index];
    } else if (conns_.empty()) {
      failure = CallStatus::WithCode(Code::kUnavailable, "no backend address available");
    } else if (const BackendConn* failing = FailingLocked()) {
      failure = CallStatus::WithCode(Code::kUnavailable, failing->failure);
    } else {
      Waiter waiter{call, nullptr};
      if (auto deadline = call->Deadline()) {
        // The call itself ends the wait when its deadline passes, as a cancellation.
        waiter.timer = call->Ctx().Time().NewTimer(loops_.At(0).get_executor());
        waiter.timer->WaitUntil(*deadline, [weak = std::weak_ptr<UnaryCall>(call)] {
          if (auto waiting = weak.lock()) waiting->Cancel(ContextError::kDeadlineExceeded);
        });
      }
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  if (conn) {
    Send(call, std::move(conn), defer);
  } else {
    Fail(call, std::move(failure));
  }
}

void ChannelPool::Send(const std::shared_ptr<UnaryCall>& call, std::shared_ptr<BackendConn> conn,
                       bool defer) {
  call->sent_at_ns_ = NowNs();
  std::shared_ptr<H2Channel> channel = conn->channel;
  {
    // Cancel reads the connection under the lock.
    std::lock_guard lock(mutex_);
    call->conn_ = std::move(conn);
  }
  channel->Send(call, defer);
}

// A server's DeadlineExceeded that came just before the call's own deadline, held until
// that deadline has passed.
struct ChannelPool::HeldEnd final : DeadlineList::Entry {
  HeldEnd(ChannelPool& pool, std::shared_ptr<UnaryCall> call) : pool(pool), call(std::move(call)) {}
  void Due(std::shared_ptr<DeadlineList::Entry> self) override {
    pool.Complete(*call, CanceledStatus(ContextError::kDeadlineExceeded));
    (void)self;
  }
  ChannelPool& pool;
  std::shared_ptr<UnaryCall> call;
};

void ChannelPool::OnCallDone(UnaryCall& call, CallStatus status, CallEnd end) {
  const std::int64_t now = NowNs();
  bool held = false;
  if (!status.ok()) {
    ContextError why = call.cancel_reason_.load();
    if (why == ContextError::kNone) why = call.ctx_.Err();
    if (why != ContextError::kNone) {
      status = CanceledStatus(why);
    } else if (end == CallEnd::kUnprocessed && SendAgain(call)) {
      return;
    } else if (status.code() == static_cast<int>(Code::kDeadlineExceeded) && call.Deadline() &&
               call.Ctx().Time().Now() + ServerDeadlineSlack(call.stream_.sent_timeout) >= *call.Deadline()) {
      // The server timed the call from the "grpc-timeout" it was sent, on its own clock,
      // which a busy server reads from a cache that may be some milliseconds old, so its
      // timer may go off before ours: this is the call's deadline passing, and the call
      // ends when that deadline has passed, not before. A caller sharing the deadline
      // then always sees its own deadline pass first.
      status = CanceledStatus(ContextError::kDeadlineExceeded);
      held = call.Ctx().Time().Now() < *call.Deadline();
    }
  }
  if (call.conn_) call.conn_->stats.OnDone(now, now - call.sent_at_ns_, !IsBackendFailure(status.code()));
  if (held) {
    auto executor = call.conn_->channel->Loop().get_executor();
    DeadlineList::Of(executor).Add(std::make_shared<HeldEnd>(*this, call.shared_from_this()),
                                   *call.Deadline(), executor, call.Ctx().Time());
    return;
  }
  Complete(call, std::move(status));
}

bool ChannelPool::SendAgain(UnaryCall& call) {
  if (call.sent_again_) return false;
  const auto deadline = call.Deadline();
  if (deadline && call.Ctx().Time().Now() >= *deadline) return false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  call.sent_again_ = true;
  std::shared_ptr<BackendConn> first = call.conn_;
  const std::int64_t now = NowNs();
  if (first) first->stats.OnDone(now, now - call.sent_at_ns_, false);
  call.stream_.Reset();
  // From the loop's queue: the connection that gave the call up is still inside its
  // own code.
  Pick(call.shared_from_this(), first.get(), true);
  return true;
}

void ChannelPool::Complete(UnaryCall& call, CallStatus status) {
  call.SetStatus(std::move(status));
  MaybeReportStats(NowNs());
  call.HandOff();
}

void ChannelPool::OnChannelState(H2Channel& channel, ChannelState state, const std::string& why) {
  std::vector<Waiter> retry;
  std::shared_ptr<BackendConn> drained;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto it = conns_.find(channel.Address());
    if (it == conns_.end() || it->second->channel.get() != &channel) {
      // A removed address: forgotten once it has finished its calls.
      auto removed = std::find_if(draining_.begin(), draining_.end(),
                                  [&](const auto& conn) { return conn->channel.get() == &channel; });
      if (removed != draining_.end() && state == ChannelState::kShutdown) {
        drained = std::move(*removed);
        draining_.erase(removed);
      }
      return;
    }
    it->second->state = state;
    if (state == ChannelState::kTransientFailure) it->second->failure = why;
    RebuildReadyLocked();
    if (!waiters_.empty() && (!ready_.empty() || FailingLocked() != nullptr)) retry.swap(waiters_);
  }
  for (auto& waiter : retry) {
    waiter.timer.reset();
    Pick(std::move(waiter.call), nullptr, false);
  }
}

void ChannelPool::MaybeReportStats(std::int64_t now_ns) {
  std::int64_t stamp = stat_stamp_ns_.load(std::memory_order_relaxed);
  if (now_ns - stamp < kStatIntervalNs) return;
  if (!stat_stamp_ns_.compare_exchange_strong(stamp, now_ns, std::memory_order_relaxed)) return;
  std::string line;
  {
    std::lock_guard lock(mutex_);
    for (const auto& conn : ready_) {
      line += line.empty() ? "p2c - " : "; ";
      line += "conn: " + conn->address + ", load: " + std::to_string(conn->stats.Load()) +
              ", reqs: " + std::to_string(conn->stats.TakeRequests());
    }
  }
  if (line.empty()) return;
  LogStat(options_.log != nullptr ? *options_.log : logging::LogFacility::Process(), line);
}

void ChannelPool::Cancel(UnaryCall& call) {
  std::shared_ptr<UnaryCall> waiting;
  std::shared_ptr<BackendConn> conn;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.call.get() == &call; });
    if (it != waiters_.end()) {
      waiting = std::move(it->call);
      waiters_.erase(it);
    } else {
      conn = call.conn_;
    }
  }
  if (waiting) {
    Fail(waiting, CanceledStatus(call.cancel_reason_.load()));
  } else if (conn) {
    conn->channel->Cancel(call.shared_from_this());
  }
}

void ChannelPool::Fail(const std::shared_ptr<UnaryCall>& call, CallStatus status) {
  call->SetStatus(std::move(status));
  call->HandOff();
}

std::vector<std::string> ChannelPool::Addresses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [address, conn] : conns_) out.push_back(address);
  return out;
}

std::size_t ChannelPool::DrainingCount() const {
  std::lock_guard lock(mutex_);
  return draining_.size();
}

std::size_t ChannelPool::WaitingCalls() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::vector<std::string> ChannelPool::ReadyAddresses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& conn : ready_) out.push_back(conn->address);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vantor::rpcclient
