// Discovery of backend addresses through etcd: the prefixes watched on each etcd cluster,
// and the resolver of "discov" and "etcd" targets.
//
// One etcd client per set of hosts (in any order), shared by every prefix watched on it,
// with the account and TLS settings registered for that set. Subscribing reads the
// prefix (a 3-second read, repeated every second with an error line while it fails),
// then watches it from just after the read's revision, so no change between the two is
// missed. A watch that ends is logged and opened again from the last revision it saw;
// one that reports its start revision compacted away reads the prefix again first.
// When the client's connection comes back after a loss, a reload stops every watch of
// the client, waits for them to end, reads each prefix again as a full replacement and
// starts its next watch: at most one watch per prefix is open at any time.
//
// Nothing ends a subscription while the gateway runs; the destructor, for tests, stops
// every client and lets the background threads finish.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/discovery/etcdclient.h"
#include "lib/discovery/subscription.h"
#include "lib/logging/facility.h"
#include "lib/rpcclient/resolver.h"
#include "lib/rpcclient/settings.h"

namespace vantor::discovery {

class EtcdCluster;

struct EtcdDiscoveryOptions {
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds read_retry{1000};
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds keepalive_time{5000};
  std::chrono::milliseconds keepalive_timeout{5000};
  std::chrono::milliseconds member_refresh{60000};
};

class EtcdDiscovery final {
 public:
  // Retries, time limits, pings and refreshes are kept on `clock`; error lines go to
  // `log` (the process's facility when null).
  explicit EtcdDiscovery(const Clock& clock, logging::LogFacility* log = nullptr,
                         EtcdDiscoveryOptions options = {});
  ~EtcdDiscovery();
  EtcdDiscovery(const EtcdDiscovery&) = delete;
  EtcdDiscovery& operator=(const EtcdDiscovery&) = delete;

  // The account used for the etcd cluster of `hosts`.
  void RegisterAccount(const std::vector<std::string>& hosts, std::string user, std::string pass);
  // TLS for the etcd cluster of `hosts`; fails with the file's or certificate's error.
  Error RegisterTls(const std::vector<std::string>& hosts, const rpcclient::TlsFiles& files);
  // Both from an Etcd section: the account when User and Pass are both set, TLS when the
  // three files are.
  Error RegisterSettings(const rpcclient::EtcdSettings& settings);

  // The subscription of `key` + "/" on the cluster of `hosts`: its first read done and
  // its watch started. Fails with the etcd client's error when the client cannot be made.
  Result<std::shared_ptr<Subscription>> Subscribe(const std::vector<std::string>& hosts,
                                                  const std::string& key);

  // The resolver of "discov://hosts/key" and "etcd://hosts/key" targets: it hands a draw
  // of at most 32 of the subscription's addresses to the connection after every change,
  // and logs the connection's refusal of a list.
  rpcclient::ResolverFactory Resolvers();

 private:
  const Clock& clock_;
  logging::LogFacility& log_;
  const EtcdDiscoveryOptions options_;
  std::mutex mutex_;
  std::map<std::string, EtcdAccount> accounts_;
  std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> tls_;
  std::map<std::string, std::shared_ptr<EtcdCluster>> clusters_;
};

// The hosts and key of a "discov" or "etcd" target: the authority split on ",", empty
// entries skipped, and the path without its slashes.
struct EtcdTarget {
  std::vector<std::string> hosts;
  std::string key;
};
EtcdTarget ParseEtcdTarget(const rpcclient::ParsedTarget& target);

}  // namespace vantor::discovery
