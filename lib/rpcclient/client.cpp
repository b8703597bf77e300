/*
 * Building goes in a fixed order: choose the target, hand over the etcd settings, make the
 * connection, fill its address list through a resolver or straight from the target, then wait for
 * readiness. Errors from the first two steps are returned as they are. Later ones are collected in
 * one string and leave as a single dial error, and the half-built client is destroyed on that way
 * out.
 */
#include "lib/rpcclient/client.h"

#include "lib/base/diagline.h"
#include "lib/base/print.h"

namespace vantor::rpcclient {

Result<std::unique_ptr<RpcClient>> RpcClient::Build(const RpcClientSettings& settings, Options options) {
  auto target = BuildTarget(settings);
  if (!target) return target.error();
  const ResolverTable built_in;
  const ResolverTable& resolvers = options.resolvers != nullptr ? *options.resolvers : built_in;
  if (UsesEtcdSection(settings)) {
    // A table without an etcd handler is no error; the step is then skipped.
    if (const auto& handler = resolvers.EtcdSettings()) {
      if (Error err = handler(settings.Etcd)) return err;
    }
  }

  const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  // The deadline is taken after the etcd handler has run, so the handler's time does not count.
  // The resolver factory and the wait for readiness share what it allows.
  const auto deadline = clock.Now() + options.dial_timeout;
  const ParsedTarget parsed = ParseTarget(target.value());
  const bool own_scheme = IsOwnScheme(parsed.scheme);

  ClientConn::Options conn_options;
  conn_options.app = settings.App;
  conn_options.token = settings.Token;
  conn_options.timeout = std::chrono::milliseconds(settings.Timeout);
  conn_options.breakers = options.breakers;
  conn_options.log = options.log;
  conn_options.tracer = options.tracer;
  conn_options.metrics = options.metrics;
  conn_options.clock = options.clock;
  conn_options.pool = options.pool;
  // The pool inherits the client's log and clock only where its own options left them null, so a
  // caller can still give it different ones.
  if (conn_options.pool.log == nullptr) conn_options.pool.log = options.log;
  if (conn_options.pool.clock == nullptr) conn_options.pool.clock = options.clock;
  std::unique_ptr<RpcClient> client(
      new RpcClient(std::make_unique<ClientConn>(target.value(), conn_options)));

  std::string failure;
  if (own_scheme) {
    ResolverFactory factory = resolvers.Find(parsed.scheme);
    if (!factory) {
      failure = Sprintf("failed to build resolver: no resolver is registered for scheme %q", parsed.scheme);
    } else {
      // The factory needs the pool to deliver addresses to, which is why the client is made before
      // its resolver.
      auto resolver = factory(parsed, client->conn_->Pool());
      if (resolver) {
        client->resolver_ = std::move(resolver).value();
      } else {
        failure = "failed to build resolver: " + resolver.error().message();
      }
    }
  } else {
    // An empty list (such as "ipv4:" alone) leaves the connection without backends,
    // as a resolver's empty list does.
    (void)client->conn_->Pool().UpdateAddresses(StandardTargetAddresses(target.value()));
  }
  // The wait reports nothing back here; the clock check below decides the outcome.
  if (failure.empty() && !settings.NonBlock) client->conn_->Pool().WaitForReady(deadline);

  const bool late = clock.Now() >= deadline;
  // Lateness replaces an earlier resolver failure, and it counts even with NonBlock. With a limit
  // of 3000 ms, a factory that succeeds after 3100 ms still fails the dial.
  if (late) failure = std::string(ContextErrorText(ContextError::kDeadlineExceeded));
  if (!failure.empty()) {
    return Error(Sprintf("rpc dial: %s, error: %s, make sure rpc service %q is already started",
                         target.value(), failure, DialServiceName(target.value(), late)));
  }
  return client;
}

std::unique_ptr<RpcClient> RpcClient::MustBuild(const RpcClientSettings& settings, Options options) {
  auto client = Build(settings, std::move(options));
  // FatalLine must not return, since the next line takes a value that a failed result does not
  // have.
  if (!client) FatalLine(client.error().message());
  return std::move(client).value();
}

// The resolver was given the pool inside conn_, so it has to go first. The explicit reset keeps
// that order even if the members are rearranged.
RpcClient::~RpcClient() { resolver_.reset(); }

}  // namespace vantor::rpcclient
