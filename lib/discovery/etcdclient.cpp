/*
 * Talks to an etcd cluster: reads and watches key prefixes, logs in when an account is set, and
 * keeps the host list current. One thread runs the event loop that carries the connection and its
 * timer. Call starts a request from another thread and blocks on a Handoff until the loop delivers
 * the reply, so it must not be used on the loop itself; the member refresh, which runs there,
 * takes its reply in a handler instead. Create returns a client only after the connection, the
 * version check and any login have succeeded. The mutex guards the token and host list, which both
 * sides use.
 */
#include "lib/discovery/etcdclient.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <condition_variable>

#include "etcd.pb.h"

namespace vantor::discovery {

namespace asio = boost::asio;
using rpcclient::CallStatus;
using rpcclient::Code;

namespace {

constexpr std::string_view kRange = "/etcdserverpb.KV/Range";
constexpr std::string_view kWatch = "/etcdserverpb.Watch/Watch";
constexpr std::string_view kAuthenticate = "/etcdserverpb.Auth/Authenticate";
constexpr std::string_view kMemberList = "/etcdserverpb.Cluster/MemberList";
constexpr std::string_view kStatus = "/etcdserverpb.Maintenance/Status";
// Bounds the calls made during Start and the member refresh; RangePrefix takes its timeout from
// its caller.
constexpr auto kCallTimeout = std::chrono::seconds(5);

// A value that the client's loop hands to a thread waiting on the clock.
template <typename T>
class Handoff {
 public:
  void Set(T value) {
    {
      std::lock_guard lock(mutex_);
      // The first value wins and later ones are dropped. Start relies on this, since its state
      // callback can report a ready connection more than once.
      if (value_) return;
      value_.emplace(std::move(value));
    }
    wake_.notify_all();
  }
  // The value, or nothing when the clock reached `at` first.
  std::optional<T> WaitUntil(const Clock& clock, SteadyClock::time_point at) {
    // The loop covers early wake-ups, and the time comes from the given clock. A value that is
    // present is returned even if the deadline has passed. It is moved out, so only one wait
    // should take it.
    std::unique_lock lock(mutex_);
    while (!value_ && clock.Now() < at) clock.WaitUntil(lock, wake_, at);
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<T> value_;
};

// Collects the one reply of a call and hands it to the waiting thread.
class ReplyCollector final : public rpcclient::StreamHandler {
 public:
  void OnMessage(std::string_view message) override {
    // The calls made through this class have one reply, so only the first message is kept.
    if (!seen_) message_.assign(message);
    seen_ = true;
  }
  void OnEnd(CallStatus status) override {
    // A successful status without a message becomes an error, so callers that see success have a
    // message to parse. The hand-over waits for the end of the call because only then is the
    // status known.
    if (status.ok() && !seen_) status = CallStatus::WithCode(Code::kInternal, "the reply carries no message");
    done_.Set({std::move(status), std::move(message_)});
  }
  Handoff<std::pair<CallStatus, std::string>>& Done() { return done_; }

 private:
  bool seen_ = false;  // loop thread only
  std::string message_;
  Handoff<std::pair<CallStatus, std::string>> done_;
};

// Turns the watch stream's messages into responses.
class WatchDecoder final : public rpcclient::StreamHandler {
 public:
  explicit WatchDecoder(std::shared_ptr<EtcdWatchHandler> handler) : handler_(std::move(handler)) {}
  void OnMessage(std::string_view message) override {
    etcdserverpb::WatchResponse decoded;
    if (!decoded.ParseFromArray(message.data(), static_cast<int>(message.size()))) return;
    EtcdWatchResponse response;
    response.revision = decoded.header().revision();
    response.created = decoded.created();
    response.canceled = decoded.canceled();
    response.cancel_reason = decoded.cancel_reason();
    response.compact_revision = decoded.compact_revision();
    response.events.reserve(static_cast<std::size_t>(decoded.events_size()));
    // The events are walked as mutable so that keys and values can be moved out of the decoded
    // message, which is dropped at the end of this method. raw_type keeps the number of a type
    // that maps to kOther.
    for (auto& event : *decoded.mutable_events()) {
      EtcdEvent out;
      out.raw_type = static_cast<int>(event.type());
      out.type = event.type() == etcdserverpb::Event::PUT      ? EtcdEvent::Type::kPut
                 : event.type() == etcdserverpb::Event::DELETE ? EtcdEvent::Type::kDelete
                                                               : EtcdEvent::Type::kOther;
      out.kv.key = std::move(*event.mutable_kv()->mutable_key());
      out.kv.value = std::move(*event.mutable_kv()->mutable_value());
      out.kv.mod_revision = event.kv().mod_revision();
      response.events.push_back(std::move(out));
    }
    handler_->OnResponse(response);
  }
  void OnEnd(CallStatus status) override { handler_->OnClosed(status); }

 private:
  std::shared_ptr<EtcdWatchHandler> handler_;
};

// A refused token is recognised by its status code or by the server's message text. CallWithLogin
// logs in again on this answer, so it must not match unrelated failures.
bool TokenRefused(const CallStatus& status) {
  return status.code() == static_cast<int>(Code::kUnauthenticated) ||
         status.message().find("invalid auth token") != std::string::npos;
}

// "3.4.23" is at least 3.2.
bool VersionAtLeast32(std::string_view version) {
  int major = 0;
  int minor = 0;
  // Each parse stops at the dot after its number, and the parts are compared as numbers: "3.10.0"
  // gives 3 and 10 and passes, "3.1.9" fails. A text without a dot after the major number is
  // refused, and a minor number that cannot be read stays 0.
  auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (error != std::errc() || end == version.data() + version.size() || *end != '.') return false;
  std::from_chars(end + 1, version.data() + version.size(), minor);
  return major > 3 || (major == 3 && minor >= 2);
}

}  // namespace

std::string EtcdErrorText(const CallStatus& status) {
  // The server's own messages pass through unchanged, and a missed deadline reads the same as the
  // connection timeout in Start. Other failures get the status's full text.
  if (status.HasCode() && status.message().starts_with("etcdserver: ")) return status.message();
  if (status.code() == static_cast<int>(Code::kDeadlineExceeded)) return "context deadline exceeded";
  return status.Text();
}

std::string PrefixRangeEnd(std::string_view prefix) {
  // Finds the first key after those with the prefix by raising the last byte that can be raised:
  // "abc" gives "abd", and "a" followed by 0xff drops that byte and gives "b".
  std::string end(prefix);
  while (!end.empty()) {
    // Viewed as unsigned because plain char may be signed, and then no byte would compare as 0xff.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

EtcdClient::EtcdClient(const Clock& clock, EtcdClientOptions options)
    : clock_(clock), options_(std::move(options)), hosts_(options_.hosts) {}

EtcdClient::~EtcdClient() { Shutdown(); }

void EtcdClient::Shutdown() {
  // The exchange lets the body run once, so the destructor after an explicit Shutdown does
  // nothing. A client whose Start failed comes through here too, which is why the connection and
  // the thread are checked before use.
  if (shut_down_.exchange(true)) return;
  if (connection_) connection_->Close();
  if (thread_.joinable()) {
    // The refresh is dropped on the loop that owns its timer, and the loop stops after it.
    asio::post(loop_, [this] {
      if (refresh_timer_) refresh_timer_->Cancel();
      loop_.stop();
    });
    thread_.join();
  }
  loop_.stop();
}

Result<std::shared_ptr<EtcdClient>> EtcdClient::Create(const Clock& clock, EtcdClientOptions options,
                                                       StateWatcher watcher) {
  if (options.hosts.empty()) return Error(std::string(kNoEndpointsText));
  // The shared pointer must exist before Start, which uses weak_from_this. If Start fails,
  // dropping the pointer runs the destructor, which closes the connection and joins the thread.
  std::shared_ptr<EtcdClient> client(new EtcdClient(clock, std::move(options)));
  if (Error error = client->Start(std::move(watcher))) return error;
  return client;
}

Error EtcdClient::Start(StateWatcher watcher) {
  rpcclient::StreamConnectionSettings settings;
  settings.dial_timeout = options_.dial_timeout;
  settings.ping_time = options_.keepalive_time;
  settings.ping_timeout = options_.keepalive_timeout;
  settings.tls = options_.tls;
  // The first connection is waited for here; the watcher is told of it too.
  auto ready = std::make_shared<Handoff<bool>>();
  connection_ = std::make_shared<rpcclient::StreamConnection>(
      loop_, clock_, options_.hosts, settings,
      [ready, watcher = std::move(watcher)](rpcclient::ChannelState state, const std::string& why) {
        // The callback shares ownership of `ready` because it can be called long after Start has
        // returned.
        if (state == rpcclient::ChannelState::kReady) ready->Set(true);
        if (watcher) watcher(state, why);
      });
  refresh_timer_ = clock_.NewTimer(loop_.get_executor());
  thread_ = std::thread([this] {
    // Keeps run() from returning while nothing is pending, so the thread lives until Shutdown
    // stops the loop.
    auto work = asio::make_work_guard(loop_);
    loop_.run();
  });
  // Opened once the loop has its thread, since the wait below needs the loop to report the ready
  // state.
  connection_->Open();
  if (!ready->WaitUntil(clock_, clock_.Now() + options_.dial_timeout))
    return Error("context deadline exceeded");

  etcdserverpb::StatusRequest status_request;
  // Sent without a token, as the login comes later.
  Reply status = Call(std::string(kStatus), status_request.SerializeAsString(), kCallTimeout, false);
  if (!status.status.ok()) return Error(EtcdErrorText(status.status));
  etcdserverpb::StatusResponse status_reply;
  if (!status_reply.ParseFromString(status.message) || !VersionAtLeast32(status_reply.version()))
    return Error(std::string(kOldClusterText));

  if (options_.account) {
    if (Error error = Login(kCallTimeout)) return error;
  }
  // The timer belongs to the loop, so the first refresh is armed there. The weak pointer keeps the
  // queued task from prolonging the client's life.
  asio::post(loop_, [self = weak_from_this()] {
    if (auto client = self.lock()) client->ScheduleMemberRefresh();
  });
  return Error();
}

std::vector<std::pair<std::string, std::string>> EtcdClient::Metadata(bool with_token) const {
  std::vector<std::pair<std::string, std::string>> metadata;
  if (with_token) {
    std::lock_guard lock(mutex_);
    // The token stays empty without a login, and then no token entry is sent.
    if (!token_.empty()) metadata.emplace_back("token", token_);
  }
  return metadata;
}

EtcdClient::Reply EtcdClient::Call(const std::string& method, const std::string& request,
                                   std::chrono::milliseconds timeout, bool with_token) {
  // After Shutdown the loop no longer runs and no reply could arrive, so the call fails at once
  // instead of waiting out its deadline.
  if (shut_down_)
    return Reply{CallStatus::WithCode(Code::kUnavailable, "the client connection is closing"), {}};
  // Shared with the call, so a reply that comes after this method has given up still has a live
  // object to write to.
  auto collector = std::make_shared<ReplyCollector>();
  const SteadyClock::time_point deadline = clock_.Now() + timeout;
  rpcclient::StreamCall call = connection_->Start(method, Metadata(with_token), deadline, collector);
  call.Send(request);
  call.CloseSend();
  // The call's own deadline ends it; the margin only guards against a loop that stopped.
  auto reply = collector->Done().WaitUntil(clock_, deadline + std::chrono::seconds(2));
  // Reached only when the call did not end by itself: with a timeout of 5 seconds, after 7.
  if (!reply) return Reply{CallStatus::WithCode(Code::kDeadlineExceeded, "context deadline exceeded"), {}};
  return Reply{std::move(reply->first), std::move(reply->second)};
}

EtcdClient::Reply EtcdClient::CallWithLogin(const std::string& method, const std::string& request,
                                            std::chrono::milliseconds timeout) {
  Reply reply = Call(method, request, timeout);
  // Only a refused token with an account at hand leads to a login and one more try. The result of
  // that second try is final. Each step has the full timeout, so the whole can take about three
  // times as long as one call.
  if (reply.status.ok() || !options_.account || !TokenRefused(reply.status)) return reply;
  if (Error error = Login(timeout)) return Reply{CallStatus::Plain(error.message()), std::string()};
  return Call(method, request, timeout);
}

// Needs options_.account to be set, which both callers check. The request carries no token, since
// the stored one may be the one just refused.
Error EtcdClient::Login(std::chrono::milliseconds timeout) {
  etcdserverpb::AuthenticateRequest request;
  request.set_name(options_.account->user);
  request.set_password(options_.account->pass);
  Reply reply = Call(std::string(kAuthenticate), request.SerializeAsString(), timeout, false);
  if (!reply.status.ok()) return Error(EtcdErrorText(reply.status));
  etcdserverpb::AuthenticateResponse response;
  if (!response.ParseFromString(reply.message)) return Error("etcdclient: bad authentication reply");
  // Locked only to store the token, after the blocking call, so other threads are not held up
  // during the login.
  std::lock_guard lock(mutex_);
  token_ = response.token();
  return Error();
}

Result<EtcdRange> EtcdClient::RangePrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixRangeEnd(prefix));
  Reply reply = CallWithLogin(std::string(kRange), request.SerializeAsString(), timeout);
  if (!reply.status.ok()) return Error(EtcdErrorText(reply.status));
  etcdserverpb::RangeResponse response;
  if (!response.ParseFromString(reply.message)) return Error("etcdclient: bad range reply");
  EtcdRange range;
  // The store's revision at the time of the read. A watch started at the next revision continues
  // from this result without a gap: after a range at 41, watch from 42.
  range.revision = response.header().revision();
  range.kvs.reserve(static_cast<std::size_t>(response.kvs_size()));
  for (auto& kv : *response.mutable_kvs())
    range.kvs.push_back({std::move(*kv.mutable_key()), std::move(*kv.mutable_value()), kv.mod_revision()});
  return range;
}

std::unique_ptr<EtcdWatch> EtcdClient::WatchPrefix(const std::string& prefix, std::int64_t start_revision,
                                                   std::shared_ptr<EtcdWatchHandler> handler) {
  auto metadata = Metadata(true);
  // Asks etcd to end the stream when its member has lost the leader, rather than leave a watch
  // that stays silent.
  metadata.emplace_back("hasleader", "true");
  // A watch has no deadline, and its sending side is left open, unlike in Call. Responses and the
  // end of the stream reach the handler through the decoder.
  rpcclient::StreamCall call = connection_->Start(std::string(kWatch), std::move(metadata), std::nullopt,
                                                  std::make_shared<WatchDecoder>(std::move(handler)));
  etcdserverpb::WatchRequest request;
  auto* create = request.mutable_create_request();
  create->set_key(prefix);
  create->set_range_end(PrefixRangeEnd(prefix));
  create->set_start_revision(start_revision);
  call.Send(request.SerializeAsString());
  return std::make_unique<EtcdWatch>(std::move(call));
}

std::vector<std::string> EtcdClient::Hosts() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

void EtcdClient::ScheduleMemberRefresh() {
  // A zero or negative interval turns the refresh off.
  if (options_.member_refresh.count() <= 0) return;
  // The timer fires once; the next round is armed when the reply has been handled, so refreshes do
  // not overlap.
  refresh_timer_->WaitUntil(clock_.Now() + options_.member_refresh, [self = weak_from_this()] {
    if (auto client = self.lock(); client && !client->shut_down_) client->RefreshMembers();
  });
}

// Runs on the loop, so it cannot wait for its reply: the reply's handler takes it up.
void EtcdClient::RefreshMembers() {
  class MembersHandler final : public rpcclient::StreamHandler {
   public:
    explicit MembersHandler(std::weak_ptr<EtcdClient> client) : client_(std::move(client)) {}
    void OnMessage(std::string_view message) override { message_.assign(message); }
    void OnEnd(CallStatus status) override {
      // The client may be gone by the time the call ends; then there is nothing to update or to
      // schedule.
      auto client = client_.lock();
      if (!client) return;
      etcdserverpb::MemberListResponse response;
      if (status.ok() && response.ParseFromString(message_)) {
        std::vector<std::string> hosts;
        for (const auto& member : response.members())
          for (const auto& url : member.clienturls()) hosts.push_back(url);
        // A failed call, an unreadable reply or an empty list leaves the known hosts in place, so
        // the client does not lose its last addresses.
        if (!hosts.empty()) {
          // The connection gets its copy before the list is moved into hosts_, and outside the
          // lock.
          client->connection_->SetHosts(hosts);
          std::lock_guard lock(client->mutex_);
          client->hosts_ = std::move(hosts);
        }
      }
      // Armed after failures too, so one failed refresh does not end the series.
      client->ScheduleMemberRefresh();
    }

   private:
    std::weak_ptr<EtcdClient> client_;
    std::string message_;
  };
  etcdserverpb::MemberListRequest request;
  rpcclient::StreamCall call =
      connection_->Start(std::string(kMemberList), Metadata(true), clock_.Now() + kCallTimeout,
                         std::make_shared<MembersHandler>(weak_from_this()));
  call.Send(request.SerializeAsString());
  call.CloseSend();
}

}  // namespace vantor::discovery
