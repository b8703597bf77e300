// The client's connection: the target, the call stages and the backend channels. Every
// call of the client goes through ClientConn::Start.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/breaker/breaker.h"
#include "lib/logging/facility.h"
#include "lib/rpcclient/callhooks.h"
#include "lib/rpcclient/channelpool.h"
#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

class ClientConn final {
 public:
  struct Options {
    std::string app;                        // sent as "app" with every call when token is set too
    std::string token;                      // sent as "token" with every call when app is set too
    std::chrono::milliseconds timeout{0};   // per-call deadline when positive
    breaker::Registry* breakers = nullptr;  // a registry of the connection's own when null
    logging::LogFacility* log = nullptr;    // the process's log when null
    ClientTracer* tracer = nullptr;         // no tracing stage when null
    ClientMetrics* metrics = nullptr;       // no metrics stage when null
    const Clock* clock = nullptr;           // call durations; the real clock when null
    ChannelPool::Options pool;
  };

  ClientConn(std::string target, Options options);
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  const std::string& Target() const noexcept { return target_; }
  ChannelPool& Pool() noexcept { return pool_; }

  // The call name of `method`: the target and the method joined by "/" and cleaned.
  std::string CallName(std::string_view method) const;

  // Runs `call` through the stages and sends it; the call completes exactly once (see
  // UnaryCall). Safe to call from many threads at once.
  void Start(std::shared_ptr<UnaryCall> call);

 private:
  struct MethodEntry {
    std::string call_name;
    breaker::Breaker* breaker;
    ClientMetrics::Method* metrics;  // null when the connection has no metrics
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  // The entry of `method`, made on first use; entries live as long as the connection.
  const std::pair<const std::string, MethodEntry>& Lookup(std::string_view method);
  // The innermost stage: deadline, metadata and cancellation of the gRPC call, then the
  // balanced send.
  void Send(const std::shared_ptr<UnaryCall>& call);

  const std::string target_;
  const Options options_;
  std::unique_ptr<breaker::Registry> own_breakers_;  // when none was given
  breaker::Registry& breakers_;
  const bool send_auth_;
  const std::vector<std::unique_ptr<CallStage>> stages_;
  std::shared_mutex methods_mutex_;
  std::unordered_map<std::string, MethodEntry, NameHash, std::equal_to<>> methods_;
  ChannelPool pool_;
};

}  // namespace vantor::rpcclient
