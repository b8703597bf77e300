#include "lib/rpcclient/channelpool.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <set>

#include "lib/rpcclient/clientlog.h"

namespace vantor::rpcclient {
namespace {

// The reply arrives as bytes and is decoded here: the library's callback path would
// report a reply that fails to decode as a success.
using GenericStub = grpc::TemplatedGenericStub<google::protobuf::Message, grpc::ByteBuffer>;

constexpr std::int64_t kStatIntervalNs = 60'000'000'000;
// How long one connectivity watch lasts before it is renewed; a closed channel ends
// its watch at once.
constexpr auto kWatchSpan = std::chrono::seconds(10);

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// gRPC deadlines are on the library's own monotonic clock.
gpr_timespec ToGprDeadline(SteadyClock::time_point deadline) {
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SteadyClock::now());
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_nanos(std::max<std::int64_t>(remaining.count(), 0), GPR_TIMESPAN));
}

CallStatus CanceledStatus(ContextError why) {
  if (why == ContextError::kDeadlineExceeded)
    return CallStatus::WithCode(Code::kDeadlineExceeded, std::string(ContextErrorText(why)));
  return CallStatus::WithCode(Code::kCanceled, std::string(ContextErrorText(ContextError::kCanceled)));
}

// Decodes the reply bytes of a call that ended with status OK.
CallStatus DecodeReply(grpc::ByteBuffer& bytes, google::protobuf::Message& reply) {
  if (!bytes.Valid()) return CallStatus::WithCode(Code::kInternal, "the reply carries no message");
  grpc::ProtoBufferReader reader(&bytes);
  const bool decoded = reader.status().ok() && reply.ParseFromZeroCopyStream(&reader);
  bytes.Clear();
  if (!decoded) return CallStatus::WithCode(Code::kInternal, "failed to decode the reply message");
  return CallStatus::Ok();
}

}  // namespace

ChannelPool::ChannelPool(Options options)
    : options_(std::move(options)),
      created_ns_(NowNs()),
      random_(options_.seed != 0 ? options_.seed : std::random_device{}()),
      stat_stamp_ns_(created_ns_) {
  watcher_ = std::thread([this] { RunWatcher(); });
}

ChannelPool::~ChannelPool() {
  std::map<std::string, std::shared_ptr<BackendConn>> conns;
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [address, conn] : conns_) conn->active = false;
    conns.swap(conns_);
    ready_.clear();
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) {
    waiter.alarm.reset();
    Fail(waiter.call, CallStatus::WithCode(Code::kUnavailable, "the client connection is closing"));
  }
  conns.clear();  // closing a channel ends its pending watch
  cq_.Shutdown();
  watcher_.join();
}

std::int64_t ChannelPool::NowNs() const { return options_.now_ns ? options_.now_ns() : SteadyNs(); }

Error ChannelPool::UpdateAddresses(std::vector<std::string> addresses) {
  const std::set<std::string> wanted(addresses.begin(), addresses.end());
  std::vector<std::shared_ptr<BackendConn>> dropped;
  std::vector<Waiter> failed;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Error("the client connection is closing");
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (wanted.count(it->first) == 0) {
        it->second->active = false;
        dropped.push_back(std::move(it->second));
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
    waiter.alarm.reset();
    Fail(waiter.call, CallStatus::WithCode(Code::kUnavailable, "no backend address available"));
  }
  dropped.clear();
  if (wanted.empty()) return Error("empty address list");
  return Error();
}

std::shared_ptr<BackendConn> ChannelPool::OpenLocked(const std::string& address) {
  grpc::ChannelArguments args;
  // Each channel keeps its own subchannels, so every address gets a connection of its
  // own even when another channel of the process talks to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("vantor.channel_id", static_cast<int>(next_channel_id_++));
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // No bandwidth-delay probing: its pings cost both ends a frame and a wake-up on a busy
  // connection of small unary calls, whose replies fit the default flow-control window.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  if (options_.library_resolution) args.SetLoadBalancingPolicyName("round_robin");

  auto conn = std::make_shared<BackendConn>();
  conn->address = address;
  conn->channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  conn->state = conn->channel->GetState(/*try_to_connect=*/true);
  auto* watch = new StateWatch{{CqTag::Kind::kStateWatch}, conn};
  WatchLocked(watch, *conn, conn->state);
  return conn;
}

void ChannelPool::WatchLocked(StateWatch* watch, BackendConn& conn, grpc_connectivity_state last) {
  conn.channel->NotifyOnStateChange(last, std::chrono::system_clock::now() + kWatchSpan, &cq_, watch);
}

void ChannelPool::RebuildReadyLocked() {
  std::vector<std::shared_ptr<BackendConn>> ready;
  for (const auto& [address, conn] : conns_)
    if (conn->state == GRPC_CHANNEL_READY) ready.push_back(conn);
  const bool changed =
      ready.size() != ready_.size() || !std::equal(ready.begin(), ready.end(), ready_.begin());
  if (!changed) return;
  ready_.swap(ready);
  // A new set of ready connections reports as if counted from the start.
  stat_stamp_ns_.store(created_ns_, std::memory_order_relaxed);
  if (!ready_.empty()) ready_changed_.notify_all();
}

bool ChannelPool::AllFailingLocked() const {
  if (conns_.empty()) return false;
  for (const auto& [address, conn] : conns_)
    if (conn->state != GRPC_CHANNEL_TRANSIENT_FAILURE && conn->state != GRPC_CHANNEL_SHUTDOWN) return false;
  return true;
}

bool ChannelPool::WaitForReady(SteadyClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ready_changed_.wait_until(lock, deadline, [this] { return !ready_.empty(); });
}

void ChannelPool::Start(std::shared_ptr<UnaryCall> call) {
  call->pool_.store(this);
  std::shared_ptr<BackendConn> conn;
  CallStatus failure;
  {
    std::lock_guard lock(mutex_);
    const ContextError canceled = call->cancel_reason_.load();
    if (canceled != ContextError::kNone) {
      failure = CanceledStatus(canceled);
    } else if (!ready_.empty()) {
      const std::size_t index = PickTwoChoices(
          ready_.size(), [this](std::size_t i) -> LoadStats& { return ready_[i]->stats; }, NowNs(), random_);
      conn = ready_[index];
    } else if (conns_.empty()) {
      failure = CallStatus::WithCode(Code::kUnavailable, "no backend address available");
    } else if (AllFailingLocked()) {
      auto it = conns_.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(random_() % conns_.size()));
      conn = it->second;
      conn->stats.OnPick(NowNs());
    } else {
      Waiter waiter{call, std::make_unique<grpc::Alarm>()};
      if (auto deadline = call->Deadline()) waiter.alarm->Set(&cq_, ToGprDeadline(*deadline), &sweep_tag_);
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  if (conn) {
    Send(call, std::move(conn));
  } else {
    Fail(call, std::move(failure));
  }
}

void ChannelPool::Send(const std::shared_ptr<UnaryCall>& call, std::shared_ptr<BackendConn> conn) {
  UnaryCall* raw = call.get();
  raw->sent_at_ns_ = NowNs();
  GenericStub stub(conn->channel);
  raw->conn_ = std::move(conn);
  stub.UnaryCall(&raw->client_context_, *raw->wire_method_, grpc::StubOptions(), &raw->request_,
                 &raw->raw_reply_, [this, raw](grpc::Status status) { OnCallDone(*raw, status); });
}

void ChannelPool::OnCallDone(UnaryCall& call, const grpc::Status& status) {
  const std::int64_t now = NowNs();
  CallStatus outcome;
  if (status.ok()) {
    outcome = DecodeReply(call.raw_reply_, call.reply_);
  } else {
    ContextError why = call.cancel_reason_.load();
    if (why == ContextError::kNone) why = call.ctx_.Err();
    if (why != ContextError::kNone) {
      outcome = CanceledStatus(why);
    } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && call.Deadline() &&
               SteadyClock::now() >= *call.Deadline()) {
      outcome = CanceledStatus(ContextError::kDeadlineExceeded);
    } else {
      outcome = CallStatus::WithCode(static_cast<int>(status.error_code()), status.error_message());
    }
  }
  if (call.conn_) call.conn_->stats.OnDone(now, now - call.sent_at_ns_, !IsBackendFailure(outcome.code()));
  call.SetStatus(std::move(outcome));
  MaybeReportStats(now);
  call.HandOff();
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

void ChannelPool::CancelWaiting(UnaryCall& call) {
  std::shared_ptr<UnaryCall> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.call.get() == &call; });
    if (it == waiters_.end()) return;
    found = std::move(it->call);
    waiters_.erase(it);
  }
  Fail(found, CanceledStatus(call.cancel_reason_.load()));
}

void ChannelPool::Fail(const std::shared_ptr<UnaryCall>& call, CallStatus status) {
  call->SetStatus(std::move(status));
  call->HandOff();
}

void ChannelPool::RunWatcher() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    auto* cq_tag = static_cast<CqTag*>(tag);
    if (cq_tag->kind == CqTag::Kind::kSweep) {
      SweepExpiredWaiters();
    } else {
      OnStateChange(static_cast<StateWatch*>(cq_tag));
    }
  }
}

void ChannelPool::OnStateChange(StateWatch* watch) {
  std::shared_ptr<BackendConn> conn = watch->conn.lock();
  std::vector<Waiter> retry;
  {
    std::lock_guard lock(mutex_);
    if (!conn || !conn->active || stopping_) {
      delete watch;
      return;
    }
    grpc_connectivity_state state = conn->channel->GetState(/*try_to_connect=*/false);
    // A channel that lost its connection goes idle; connect again right away so that
    // it is ready for the next call.
    if (state == GRPC_CHANNEL_IDLE) state = conn->channel->GetState(/*try_to_connect=*/true);
    conn->state = state;
    RebuildReadyLocked();
    WatchLocked(watch, *conn, state);
    if (!waiters_.empty() && (!ready_.empty() || AllFailingLocked())) retry.swap(waiters_);
  }
  for (auto& waiter : retry) {
    waiter.alarm.reset();
    Start(std::move(waiter.call));
  }
}

void ChannelPool::SweepExpiredWaiters() {
  std::vector<Waiter> expired;
  {
    std::lock_guard lock(mutex_);
    // A millisecond of slack: the alarm's clock is the library's, and a waiter whose
    // alarm went off must not stay behind without one.
    const auto now = SteadyClock::now() + std::chrono::milliseconds(1);
    auto keep = std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
      auto deadline = w.call->Deadline();
      return !deadline || *deadline > now;
    });
    std::move(keep, waiters_.end(), std::back_inserter(expired));
    waiters_.erase(keep, waiters_.end());
  }
  for (auto& waiter : expired) {
    waiter.alarm.reset();
    Fail(waiter.call, CanceledStatus(ContextError::kDeadlineExceeded));
  }
}

std::vector<std::string> ChannelPool::Addresses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [address, conn] : conns_) out.push_back(address);
  return out;
}

std::vector<std::string> ChannelPool::ReadyAddresses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& conn : ready_) out.push_back(conn->address);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vantor::rpcclient
