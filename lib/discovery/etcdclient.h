// A small etcd v3 client over the gateway's own gRPC connection (StreamConnection):
// reading a prefix, watching it, logging in, and following the cluster's members.
//
// A client is made for one set of hosts. Creating it connects within the dial time-out,
// refuses clusters older than 3.2, and logs in when an account is given; the token then
// travels with every call and is renewed when the cluster no longer accepts it. Every
// `member_refresh` the cluster's advertised client URLs take the place of the hosts used
// for the next connections. While a watch is open the connection pings every 5 seconds
// and is made again when a ping goes unanswered for 5 seconds.
//
// The blocking calls (Create, RangePrefix) are for background threads; they must not run
// on the client's own loop. Watch handlers run on that loop. Every time limit, ping and
// refresh is kept on the clock the client is made with.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/rpcclient/streamconn.h"

namespace vantor::discovery {

// etcd's own error texts for the failures its client reports itself.
inline constexpr std::string_view kNoEndpointsText = "etcdclient: no available endpoints";
inline constexpr std::string_view kOldClusterText = "etcdclient: old cluster version";

struct EtcdAccount {
  std::string user;
  std::string pass;
};

struct EtcdClientOptions {
  std::vector<std::string> hosts;
  std::optional<EtcdAccount> account;
  // Null: plaintext.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds keepalive_time{5000};
  std::chrono::milliseconds keepalive_timeout{5000};
  std::chrono::milliseconds member_refresh{60000};
};

struct EtcdKeyValue {
  std::string key;
  std::string value;
  std::int64_t mod_revision = 0;
};

struct EtcdRange {
  std::vector<EtcdKeyValue> kvs;
  std::int64_t revision = 0;  // the cluster's revision the read saw
};

struct EtcdEvent {
  enum class Type : std::uint8_t { kPut, kDelete, kOther };
  Type type = Type::kPut;
  int raw_type = 0;  // the event type as the cluster sent it
  EtcdKeyValue kv;
};

struct EtcdWatchResponse {
  std::int64_t revision = 0;
  bool created = false;
  bool canceled = false;
  std::string cancel_reason;
  std::int64_t compact_revision = 0;  // non-zero: the start revision was compacted away
  std::vector<EtcdEvent> events;
};

// Hears from one watch, on the client's loop.
class EtcdWatchHandler {
 public:
  virtual ~EtcdWatchHandler() = default;
  virtual void OnResponse(const EtcdWatchResponse& response) = 0;
  // The watch's stream has ended: OK when the cluster closed it, the error otherwise.
  // Called once, last.
  virtual void OnClosed(const rpcclient::CallStatus& status) = 0;
};

// A running watch; stopping it (or dropping it) ends the stream.
class EtcdWatch final {
 public:
  explicit EtcdWatch(rpcclient::StreamCall call) : call_(std::move(call)) {}
  ~EtcdWatch() { Stop(); }
  EtcdWatch(const EtcdWatch&) = delete;
  EtcdWatch& operator=(const EtcdWatch&) = delete;
  void Stop() { call_.Cancel(); }

 private:
  rpcclient::StreamCall call_;
};

// The text of a failed call as etcd's clients show it: the cluster's own "etcdserver: "
// message as it stands, any other status in the gRPC form.
std::string EtcdErrorText(const rpcclient::CallStatus& status);

// The end of the range of every key that starts with `prefix`.
std::string PrefixRangeEnd(std::string_view prefix);

class EtcdClient final : public std::enable_shared_from_this<EtcdClient> {
 public:
  using StateWatcher = rpcclient::StreamConnection::StateWatcher;

  // Connects, checks the cluster's version and logs in. `watcher` hears every state
  // change of the connection from then on (on the client's loop).
  static Result<std::shared_ptr<EtcdClient>> Create(const Clock& clock, EtcdClientOptions options,
                                                    StateWatcher watcher = {});
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Every key that starts with `prefix`, read at one revision, within `timeout`.
  Result<EtcdRange> RangePrefix(const std::string& prefix, std::chrono::milliseconds timeout);

  // Watches every key that starts with `prefix` from `start_revision` (0: from now),
  // with the require-leader option: the cluster ends the watch when it has no leader.
  std::unique_ptr<EtcdWatch> WatchPrefix(const std::string& prefix, std::int64_t start_revision,
                                         std::shared_ptr<EtcdWatchHandler> handler);

  // The hosts the next connections use (the configured ones until the first refresh).
  std::vector<std::string> Hosts() const;

  // Ends every call and stops the client's loop; calls made afterwards fail at once with
  // Unavailable. Not on the client's own loop. The destructor does it too.
  void Shutdown();

 private:
  struct Reply {
    rpcclient::CallStatus status;
    std::string message;
  };

  EtcdClient(const Clock& clock, EtcdClientOptions options);
  Error Start(StateWatcher watcher);
  // One request and its reply, waiting on the calling thread.
  Reply Call(const std::string& method, const std::string& request, std::chrono::milliseconds timeout,
             bool with_token = true);
  // The call, logged in again once when the cluster refused the token.
  Reply CallWithLogin(const std::string& method, const std::string& request,
                      std::chrono::milliseconds timeout);
  Error Login(std::chrono::milliseconds timeout);
  std::vector<std::pair<std::string, std::string>> Metadata(bool with_token) const;
  void ScheduleMemberRefresh();
  void RefreshMembers();

  const Clock& clock_;
  const EtcdClientOptions options_;
  boost::asio::io_context loop_;
  std::shared_ptr<rpcclient::StreamConnection> connection_;
  std::unique_ptr<ClockTimer> refresh_timer_;  // loop thread only
  std::thread thread_;
  std::atomic<bool> shut_down_{false};

  mutable std::mutex mutex_;
  std::string token_;
  std::vector<std::string> hosts_;
};

}  // namespace vantor::discovery
