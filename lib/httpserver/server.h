// The HTTP server: route groups, their stage chains, the router and the listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/eventloops.h"
#include "lib/httpserver/chain.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/settings.h"

namespace vantor::httpserver {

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
  // and serves. Returns only when serving fails, with the reason.
  Error Start();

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
};

}  // namespace vantor::httpserver
