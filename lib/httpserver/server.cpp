/*
 * Collects route groups and middlewares, then builds the handler chains, opens the listener and
 * runs it, all inside Start. Routes and middlewares must therefore be added before Start; the
 * order among middleware and route calls does not decide which routes a middleware reaches.
 * Shutdown may come before or during the run, and a mutex guards the state it shares with Start.
 */
#include "lib/httpserver/server.h"

#include <string>

#include "lib/httpserver/listener.h"

namespace vantor::httpserver {

Server::Server(const ServerSettings& settings, ChainOptions chains)
    : settings_(settings), chains_(settings_, std::move(chains)) {
  router_.SetNotFoundHandler(chains_.NotFound());
}

Server::~Server() = default;

void Server::AddRoutes(std::vector<Route> routes, RouteOptions options) {
  groups_.push_back(RouteGroup{std::move(routes), options});
}

void Server::Use(Stage middleware) { middlewares_.push_back(std::move(middleware)); }

Error Server::Start() {
  chains_.Prepare();
  for (const RouteGroup& group : groups_) {
    for (const Route& route : group.routes) {
      Handler chain = chains_.Route(route, group.options, middlewares_);
      // A bad or duplicate route ends Start before any port is opened.
      if (Error e = router_.Register(route.method, route.path, std::move(chain))) return e;
    }
  }

  Listener listener([this](ReplyWriter& reply, Request& request) { return router_.Serve(reply, request); });
  ListenerOptions options;
  // No brackets are added: an IPv6 host must come with its own.
  options.address = settings_.Host + ":" + std::to_string(settings_.Port);
  options.cert_file = settings_.CertFile;
  options.key_file = settings_.KeyFile;
  options.loops = loops_;
  options.clock = &chains_.Time();
  if (Error e = listener.Open(options)) return e;
  bound_port_.store(listener.Port(), std::memory_order_release);
  {
    std::lock_guard lock(listener_mutex_);
    listener_ = &listener;
    // Shutdown found no listener if it came before this point, so its request is carried out here
    // instead of being lost.
    if (shutdown_) {
      listener.SetDrain(drain_timeout_, drain_started_);
      listener.Stop();
    }
  }
  Error failure = listener.Run();
  std::lock_guard lock(listener_mutex_);
  // The listener is local to Start, so the pointer is cleared under the lock before it is
  // destroyed; Shutdown then cannot reach a dead object.
  listener_ = nullptr;
  drained_ = listener.Drained();
  return failure;
}

void Server::Shutdown(std::chrono::milliseconds drain_timeout,
                      std::function<void(std::size_t open)> started) {
  std::lock_guard lock(listener_mutex_);
  // The first call wins; later ones change neither the timeout nor the callback.
  if (shutdown_) return;
  shutdown_ = true;
  drain_timeout_ = drain_timeout;
  drain_started_ = std::move(started);
  if (listener_ != nullptr) {
    listener_->SetDrain(drain_timeout_, drain_started_);
    listener_->Stop();
  }
}

// The counts are filled in only after the listener's run has ended.
DrainCounts Server::Drained() {
  std::lock_guard lock(listener_mutex_);
  return drained_;
}

}  // namespace vantor::httpserver
