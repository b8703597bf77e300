#include "lib/discovery/etcddiscovery.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "lib/base/print.h"
#include "lib/discovery/errorline.h"

namespace vantor::discovery {

namespace {

// The host set as a key that does not depend on the order.
std::string HostSetKey(std::vector<std::string> hosts) {
  std::sort(hosts.begin(), hosts.end());
  std::string key;
  for (const auto& host : hosts) key.append(host).push_back('\n');
  return key;
}

}  // namespace

// One watched prefix of a cluster. Its watch state is guarded by the cluster's lock.
struct PrefixState {
  std::string prefix;
  std::shared_ptr<Subscription> subscription;
  std::unique_ptr<EtcdWatch> watch;
  std::int64_t next_revision = 0;  // where the next watch starts
};

// The prefixes watched on one etcd client, its connection-state watcher and reloads.
class EtcdCluster final : public std::enable_shared_from_this<EtcdCluster> {
 public:
  EtcdCluster(const Clock& clock, logging::LogFacility& log, const EtcdDiscoveryOptions& options)
      : clock_(clock), log_(log), options_(options) {}

  Error Connect(EtcdClientOptions options) {
    auto created =
        EtcdClient::Create(clock_, std::move(options),
                           [weak = weak_from_this()](rpcclient::ChannelState state, const std::string&) {
                             if (auto self = weak.lock()) self->OnState(state);
                           });
    if (!created) return created.error();
    client_ = std::move(created).value();
    return Error();
  }

  std::shared_ptr<Subscription> Subscribe(const std::string& prefix) {
    std::lock_guard subscribing(subscribe_mutex_);
    {
      std::lock_guard lock(mutex_);
      for (const auto& state : prefixes_)
        if (state->prefix == prefix) return state->subscription;
    }
    auto state = std::make_shared<PrefixState>();
    state->prefix = prefix;
    state->subscription = std::make_shared<Subscription>();
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
    }
    ReadAndWatch(state, generation);
    std::lock_guard lock(mutex_);
    prefixes_.push_back(state);
    return state->subscription;
  }

  // Ends every watch and the client, then waits for the background threads, which use the
  // clock and the log facility that the owner may destroy once this returns.
  void Shutdown() {
    std::vector<std::unique_ptr<EtcdWatch>> watches;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ++generation_;
      for (auto& state : prefixes_) watches.push_back(std::move(state->watch));
    }
    wake_.notify_all();
    watches.clear();
    if (client_) client_->Shutdown();
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return background_ == 0; });
  }

 private:
  class WatchRun;

  // The first-read procedure, then the prefix's watch, unless the generation has passed.
  void ReadAndWatch(const std::shared_ptr<PrefixState>& state, std::uint64_t generation) {
    for (;;) {
      auto range = client_->RangePrefix(state->prefix, options_.read_timeout);
      if (range) {
        state->subscription->Replace(range.value().kvs);
        std::lock_guard lock(mutex_);
        if (stopping_ || generation != generation_) return;
        state->next_revision = range.value().revision + 1;
        StartWatchLocked(state, generation);
        return;
      }
      LogError(log_, range.error().message());
      std::unique_lock lock(mutex_);
      if (!PauseLocked(lock, options_.read_retry, generation)) return;
    }
  }

  // Waits `pause` on the clock; false when the cluster stopped or the generation passed
  // meanwhile.
  bool PauseLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds pause,
                   std::uint64_t generation) {
    const SteadyClock::time_point until = clock_.Now() + pause;
    while (!stopping_ && generation == generation_ && clock_.Now() < until)
      clock_.WaitUntil(lock, wake_, until);
    return !stopping_ && generation == generation_;
  }

  void StartWatchLocked(const std::shared_ptr<PrefixState>& state, std::uint64_t generation);

  // Reads and watches the prefix again on a thread of its own, after `pause`.
  void Restart(const std::shared_ptr<PrefixState>& state, std::uint64_t generation, bool read,
               std::chrono::milliseconds pause) {
    InBackground([this, state, generation, read, pause] {
      {
        std::unique_lock lock(mutex_);
        if (!PauseLocked(lock, pause, generation)) return;
        if (!read) {
          StartWatchLocked(state, generation);
          return;
        }
      }
      ReadAndWatch(state, generation);
    });
  }

  // Runs `work` on a thread of its own, counted so that Shutdown can wait for it. The
  // thread holds no reference to the cluster: its owner keeps it until Shutdown returns,
  // so the cluster is never destroyed on a background thread after its clock is gone.
  template <typename Work>
  void InBackground(Work work) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      ++background_;
    }
    std::thread([this, work = std::move(work)]() mutable {
      work();
      std::lock_guard lock(mutex_);
      if (--background_ == 0) wake_.notify_all();
    }).detach();
  }

  void OnState(rpcclient::ChannelState state) {
    using rpcclient::ChannelState;
    if (state == ChannelState::kTransientFailure || state == ChannelState::kShutdown) {
      lost_ = true;
    } else if (state == ChannelState::kReady && lost_.exchange(false)) {
      InBackground([this] { Reload(); });
    }
  }

  // Stops every watch, waits for them to end, then reads and watches each prefix anew.
  void Reload() {
    std::vector<std::unique_ptr<EtcdWatch>> watches;
    std::vector<std::shared_ptr<PrefixState>> prefixes;
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      generation = ++generation_;
      prefixes = prefixes_;
      for (auto& state : prefixes_) watches.push_back(std::move(state->watch));
    }
    wake_.notify_all();
    for (auto& watch : watches) watch->Stop();
    {
      // A watch thread may need the table's lock to finish its current response, so
      // nothing is held here but the wait itself.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return open_watches_ == 0 || stopping_ || generation != generation_; });
      if (stopping_ || generation != generation_) return;
    }
    watches.clear();
    for (auto& state : prefixes) InBackground([this, state, generation] { ReadAndWatch(state, generation); });
  }

  const Clock& clock_;
  logging::LogFacility& log_;
  const EtcdDiscoveryOptions options_;
  std::shared_ptr<EtcdClient> client_;
  std::atomic<bool> lost_{false};

  std::mutex subscribe_mutex_;  // one first subscription of a prefix at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<PrefixState>> prefixes_;
  std::uint64_t generation_ = 0;  // the stop signal: a watch of an older one ends for good
  int open_watches_ = 0;          // watches whose stream has not ended yet
  int background_ = 0;            // threads started by InBackground and not yet done
  bool stopping_ = false;
};

// One watch of a prefix: applies its events and, when it ends, opens the next one.
class EtcdCluster::WatchRun final : public EtcdWatchHandler {
 public:
  WatchRun(std::weak_ptr<EtcdCluster> cluster, std::shared_ptr<PrefixState> state, std::uint64_t generation)
      : cluster_(std::move(cluster)), state_(std::move(state)), generation_(generation) {}

  void OnResponse(const EtcdWatchResponse& response) override {
    auto cluster = cluster_.lock();
    if (!cluster || ended_) return;
    if (response.created) created_ = true;
    if (response.compact_revision != 0) {
      End(*cluster, "etcd monitor chan error: etcdserver: mvcc: required revision has been compacted", true);
      return;
    }
    if (response.canceled) {
      End(*cluster, "etcd monitor chan has been canceled, error: " + response.cancel_reason, false);
      return;
    }
    for (const auto& event : response.events) {
      switch (event.type) {
        case EtcdEvent::Type::kPut:
          state_->subscription->Put(event.kv.key, event.kv.value);
          break;
        case EtcdEvent::Type::kDelete:
          state_->subscription->Delete(event.kv.key);
          break;
        case EtcdEvent::Type::kOther:
          LogError(cluster->log_, Sprintf("Unknown event type: %v", event.raw_type));
          break;
      }
    }
    std::lock_guard lock(cluster->mutex_);
    if (response.revision >= state_->next_revision) state_->next_revision = response.revision + 1;
  }

  void OnClosed(const rpcclient::CallStatus& status) override {
    auto cluster = cluster_.lock();
    if (!cluster) return;
    if (!ended_) {
      const bool stopped = status.code() == static_cast<int>(rpcclient::Code::kCanceled);
      if (!stopped)
        End(*cluster,
            status.ok() ? std::string("etcd monitor chan has been closed")
                        : "etcd monitor chan error: " + EtcdErrorText(status),
            false);
    }
    {
      std::lock_guard lock(cluster->mutex_);
      --cluster->open_watches_;
    }
    cluster->wake_.notify_all();
  }

 private:
  // Logs why the watch ended and opens the next one, unless a reload stopped it.
  void End(EtcdCluster& cluster, const std::string& line, bool read_again) {
    ended_ = true;
    LogError(cluster.log_, line);
    std::unique_ptr<EtcdWatch> old;
    {
      std::lock_guard lock(cluster.mutex_);
      if (cluster.stopping_ || generation_ != cluster.generation_) return;
      old = std::move(state_->watch);
    }
    if (old) old->Stop();  // the stream ends here too, if the cluster left it open
    // A watch refused before it started (no read permission, say) is tried again after
    // a pause rather than at once, so a lasting refusal does not spin.
    const auto pause = created_ ? std::chrono::milliseconds(0) : cluster.options_.read_retry;
    cluster.Restart(state_, generation_, read_again, pause);
  }

  std::weak_ptr<EtcdCluster> cluster_;
  std::shared_ptr<PrefixState> state_;
  const std::uint64_t generation_;
  bool created_ = false;
  bool ended_ = false;  // loop thread only
};

void EtcdCluster::StartWatchLocked(const std::shared_ptr<PrefixState>& state, std::uint64_t generation) {
  ++open_watches_;
  auto run = std::make_shared<WatchRun>(weak_from_this(), state, generation);
  state->watch = client_->WatchPrefix(state->prefix, state->next_revision, run);
}

EtcdDiscovery::EtcdDiscovery(const Clock& clock, logging::LogFacility* log, EtcdDiscoveryOptions options)
    : clock_(clock), log_(log != nullptr ? *log : logging::LogFacility::Process()), options_(options) {}

EtcdDiscovery::~EtcdDiscovery() {
  std::map<std::string, std::shared_ptr<EtcdCluster>> clusters;
  {
    std::lock_guard lock(mutex_);
    clusters = std::move(clusters_);
  }
  for (auto& [key, cluster] : clusters) cluster->Shutdown();
}

void EtcdDiscovery::RegisterAccount(const std::vector<std::string>& hosts, std::string user,
                                    std::string pass) {
  std::lock_guard lock(mutex_);
  accounts_[HostSetKey(hosts)] = EtcdAccount{std::move(user), std::move(pass)};
}

Error EtcdDiscovery::RegisterTls(const std::vector<std::string>& hosts, const rpcclient::TlsFiles& files) {
  auto context = rpcclient::MakeClientTlsContext(files);
  if (!context) return context.error();
  std::lock_guard lock(mutex_);
  tls_[HostSetKey(hosts)] = std::move(context).value();
  return Error();
}

Error EtcdDiscovery::RegisterSettings(const rpcclient::EtcdSettings& settings) {
  if (!settings.User.empty() && !settings.Pass.empty())
    RegisterAccount(settings.Hosts, settings.User, settings.Pass);
  if (!settings.CertFile.empty() && !settings.CertKeyFile.empty() && !settings.CACertFile.empty())
    return RegisterTls(settings.Hosts, {settings.CertFile, settings.CertKeyFile, settings.CACertFile,
                                        settings.InsecureSkipVerify});
  return Error();
}

Result<std::shared_ptr<Subscription>> EtcdDiscovery::Subscribe(const std::vector<std::string>& hosts,
                                                               const std::string& key) {
  const std::string set = HostSetKey(hosts);
  std::shared_ptr<EtcdCluster> cluster;
  {
    // Clients are made one at a time, so two subscribers of one host set share one.
    std::lock_guard lock(mutex_);
    auto it = clusters_.find(set);
    if (it != clusters_.end()) {
      cluster = it->second;
    } else {
      EtcdClientOptions client;
      client.hosts = hosts;
      if (auto account = accounts_.find(set); account != accounts_.end()) client.account = account->second;
      if (auto tls = tls_.find(set); tls != tls_.end()) client.tls = tls->second;
      client.dial_timeout = options_.dial_timeout;
      client.keepalive_time = options_.keepalive_time;
      client.keepalive_timeout = options_.keepalive_timeout;
      client.member_refresh = options_.member_refresh;
      cluster = std::make_shared<EtcdCluster>(clock_, log_, options_);
      if (Error error = cluster->Connect(std::move(client))) return error;
      clusters_.emplace(set, cluster);
    }
  }
  return cluster->Subscribe(key + "/");
}

EtcdTarget ParseEtcdTarget(const rpcclient::ParsedTarget& target) {
  EtcdTarget parsed;
  std::string_view rest = target.authority;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view host = rest.substr(0, comma);
    if (!host.empty()) parsed.hosts.emplace_back(host);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string_view key = target.endpoint;
  while (key.starts_with('/')) key.remove_prefix(1);
  while (key.ends_with('/')) key.remove_suffix(1);
  parsed.key = std::string(key);
  return parsed;
}

namespace {

// Stops delivering to the connection once the resolver is gone; the subscription and
// its listener live on.
struct DeliveryGate {
  std::mutex mutex;
  bool open = true;
};

class EtcdResolver final : public rpcclient::Resolver {
 public:
  explicit EtcdResolver(std::shared_ptr<DeliveryGate> gate) : gate_(std::move(gate)) {}
  ~EtcdResolver() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }

 private:
  std::shared_ptr<DeliveryGate> gate_;
};

}  // namespace

rpcclient::ResolverFactory EtcdDiscovery::Resolvers() {
  return [this](const rpcclient::ParsedTarget& target,
                rpcclient::AddressSink& sink) -> Result<std::unique_ptr<rpcclient::Resolver>> {
    EtcdTarget parsed = ParseEtcdTarget(target);
    auto subscription = Subscribe(parsed.hosts, parsed.key);
    if (!subscription) return subscription.error();
    auto gate = std::make_shared<DeliveryGate>();
    auto deliver = [gate, &sink, weak = std::weak_ptr<Subscription>(subscription.value()), &log = log_] {
      auto held = weak.lock();
      if (!held) return;
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      if (Error refused = sink.UpdateAddresses(rpcclient::DrawAddresses(held->Values())))
        LogError(log, refused.message());
    };
    subscription.value()->AddListener(deliver);
    deliver();
    return std::unique_ptr<rpcclient::Resolver>(std::make_unique<EtcdResolver>(gate));
  };
}

}  // namespace vantor::discovery
