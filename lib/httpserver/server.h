// The HTTP server: route groups, their stage chains, the router and the listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/eventloops.h"
#include "lib/httpserver/chain.h"
#include "lib/httpserver/connectionset.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/settings.h"

namespace vantor::httpserver {

class Listener;

class Server final {
 public:
  // The server core: a copy of `settings`, the shedders, an empty route list, the router
  // with the not-found chain installed; `chains` names the process's collaborators the
  // chains are built with. Serves nothing until Start.
  Server(const ServerSettings& settings, ChainOptions chains);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Appends one route group; it is bound at Start, in the order groups were added.
  void AddRoutes(std::vector<Route> routes, RouteOptions options = {});
  // Appends a server-level middleware, applied innermost around every route handler.
  void Use(Stage middleware);
  // Serves on `loops` (running, and outliving the server) instead of loops of its own.
  void ServeOn(EventLoops* loops) noexcept { loops_ = loops; }

  // Assembles every route's chain and registers it in the router (the first registration
  // error is returned), then listens on "Host:Port" (TLS when CertFile or KeyFile is set)
  // and serves. Returns when serving fails, with the reason, or with no error once a
  // Shutdown has drained the connections (see Listener::Run).
  Error Start();

  // From any thread, once serving or before: a graceful stop. The listener closes at once,
  // the connections drain for up to `drain_timeout` (the rest are then cut), and Start
  // returns with no error. `started` is called on Start's thread once the listener is
  // closed and the connections open then (their count is passed) drain. Later calls do
  // nothing.
  void Shutdown(std::chrono::milliseconds drain_timeout,
                std::function<void(std::size_t open)> started = nullptr);
  // What the drain after Shutdown did, once Start has returned.
  DrainCounts Drained();

  // The port the listener is bound to once Start has opened it; 0 before.
  std::uint16_t BoundPort() const noexcept { return bound_port_.load(std::memory_order_acquire); }
  const ServerSettings& Settings() const noexcept { return settings_; }
  Router& GetRouter() noexcept { return router_; }

 private:
  ServerSettings settings_;
  ChainBuilder chains_;
  std::vector<RouteGroup> groups_;
  std::vector<Stage> middlewares_;
  Router router_;
  EventLoops* loops_ = nullptr;
  std::atomic<std::uint16_t> bound_port_{0};
  std::mutex listener_mutex_;  // guards the three below
  Listener* listener_ = nullptr;
  bool shutdown_ = false;
  std::chrono::milliseconds drain_timeout_{0};
  std::function<void(std::size_t)> drain_started_;
  DrainCounts drained_;
};

}  // namespace vantor::httpserver
