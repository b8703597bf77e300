// The RPC client: built once from RpcClientSettings, it owns the connection to the
// backend service and the resolver that keeps the connection's address list current.
#pragma once

#include <chrono>
#include <memory>

#include "lib/base/error.h"
#include "lib/rpcclient/clientconn.h"
#include "lib/rpcclient/resolver.h"
#include "lib/rpcclient/settings.h"

namespace vantor::rpcclient {

// How long a client waits for its first ready connection.
inline constexpr std::chrono::milliseconds kDialTimeout{3000};

class RpcClient final {
 public:
  // The client's collaborators, made by the program and outliving the client, and what
  // tests may change.
  struct Options {
    std::chrono::milliseconds dial_timeout = kDialTimeout;
    breaker::Registry* breakers = nullptr;     // the calls' breakers; the client's own when null
    logging::LogFacility* log = nullptr;       // the call log and balancer lines; the process's when null
    ClientTracer* tracer = nullptr;            // the tracing stage's; none when null
    ClientMetrics* metrics = nullptr;          // the metrics stage's; none when null
    const Clock* clock = nullptr;              // durations and the balancer; the real clock when null
    const ResolverTable* resolvers = nullptr;  // the built-in "direct" resolver alone when null
    ChannelPool::Options pool;
  };

  // Builds the client: chooses the target (see BuildTarget), hands the etcd account and
  // TLS settings to the table's etcd settings handler when the target comes from the
  // Etcd section, builds the resolver of the target's scheme from the table and, unless
  // NonBlock is set, waits until a connection is ready.
  // The dial (resolver included) has 3 seconds; a dial that fails, or that returns
  // after its deadline, fails with "rpc dial: <target>, error: <reason>, make sure rpc
  // service "<name>" is already started" (see DialServiceName), the reason being
  // "context deadline exceeded" once the deadline passed, or "failed to build resolver:
  // " and the resolver's error.
  static Result<std::unique_ptr<RpcClient>> Build(const RpcClientSettings& settings, Options options);
  static Result<std::unique_ptr<RpcClient>> Build(const RpcClientSettings& settings) {
    return Build(settings, Options());
  }
  // Build, or the fatal line with the error's text and exit status 1.
  static std::unique_ptr<RpcClient> MustBuild(const RpcClientSettings& settings, Options options);
  static std::unique_ptr<RpcClient> MustBuild(const RpcClientSettings& settings) {
    return MustBuild(settings, Options());
  }

  // Stops the resolver, then closes the connection. No call may be in flight.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // The connection every call goes through.
  ClientConn& Conn() noexcept { return *conn_; }

 private:
  explicit RpcClient(std::unique_ptr<ClientConn> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<ClientConn> conn_;
  std::unique_ptr<Resolver> resolver_;  // destroyed first
};

}  // namespace vantor::rpcclient
