// Resolvers turn a target into the list of backend addresses of the connection, and
// keep it current. A resolver pushes each new list to the connection's AddressSink.
//
// A client finds its resolver by target scheme in the ResolverTable it is given. "direct"
// is built in; the schemes of the discovery modules ("discov", "etcd", "k8s") are
// reserved for them, and a target of a reserved scheme without a resolver in the table
// fails to build. Targets of any other scheme, or without one, follow the standard gRPC
// target syntax (see StandardTargetAddresses).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/rpcclient/settings.h"
#include "lib/rpcclient/target.h"

namespace vantor::rpcclient {

// The most addresses a connection is given; larger sets are drawn from at random.
inline constexpr std::size_t kMaxAddresses = 32;

// Receives address lists. The connection implements it.
class AddressSink {
 public:
  virtual ~AddressSink() = default;
  // Replaces the address list. An empty list closes every backend connection and is
  // reported back as refused (the error); calls then fail at once until a non-empty
  // list arrives. Calls from several threads are applied one at a time.
  virtual Error UpdateAddresses(std::vector<std::string> addresses) = 0;
};

// A running resolver. It may push lists from its own threads for as long as it lives.
class Resolver {
 public:
  virtual ~Resolver() = default;
};

// Builds the resolver of a target. It must deliver its first list to `sink` before it
// returns (blocking as long as the first resolution takes), or fail; the error text is
// reported as "failed to build resolver: " and the text. `sink` outlives the resolver.
using ResolverFactory =
    std::function<Result<std::unique_ptr<Resolver>>(const ParsedTarget& target, AddressSink& sink)>;

// Receives the account and TLS settings of an Etcd section while a client that uses it
// is built (the etcd discovery provides one). Its error fails the build.
using EtcdSettingsHandler = std::function<Error(const EtcdSettings& settings)>;

// The resolvers a client can use, by scheme, and the etcd settings handler. The program
// fills its table during process initialisation and hands it to the client it builds;
// not thread-safe, so it is filled before clients are built and only read afterwards.
class ResolverTable final {
 public:
  // A table with the built-in "direct" resolver.
  ResolverTable();

  // Adds the factory of `scheme`, replacing any earlier one; a null factory removes it.
  void Add(std::string scheme, ResolverFactory factory);
  // The factory of `scheme`; null when the table has none.
  ResolverFactory Find(std::string_view scheme) const;

  void SetEtcdSettingsHandler(EtcdSettingsHandler handler) { etcd_settings_ = std::move(handler); }
  // Null when none was set.
  const EtcdSettingsHandler& EtcdSettings() const noexcept { return etcd_settings_; }

 private:
  std::map<std::string, ResolverFactory, std::less<>> factories_;
  EtcdSettingsHandler etcd_settings_;
};

// True for the schemes the gateway resolves itself (built in or reserved for discovery).
bool IsOwnScheme(std::string_view scheme) noexcept;

// The addresses of a target in the standard gRPC syntax: "dns:[//authority/]host:port"
// and "passthrough:///address" give the one address, whose name the connection resolves
// at each attempt (trying every address the name has); "unix:path" and
// "unix:///absolute/path" a socket path; "ipv4:" and "ipv6:" a comma-separated list. Any
// other string is dialled as an address, as it stands.
std::vector<std::string> StandardTargetAddresses(std::string_view target);

// At most `limit` of `addresses`: all of them when they fit, else a random draw.
std::vector<std::string> DrawAddresses(std::vector<std::string> addresses, std::size_t limit = kMaxAddresses);

}  // namespace vantor::rpcclient
