// Assembly of the stage chains of one server: the one place where the stages of every
// route, and of the not-found chain, are put in order.
#pragma once

#include <vector>

#include "lib/httpserver/handler.h"
#include "lib/httpserver/settings.h"

namespace vantor::httpserver {

class ChainBuilder final {
 public:
  // `settings` must outlive the builder.
  explicit ChainBuilder(const ServerSettings& settings);

  // Called once when the server starts, before the first Route(): builds what the
  // stages of all routes share.
  void Prepare();

  // The chain of one route around its handler, outermost stage first; `middlewares`
  // wrap the handler directly, in the order given.
  Handler Route(const httpserver::Route& route, const RouteOptions& options,
                const std::vector<Stage>& middlewares) const;

  // The chain run for requests whose path matches no route: the guard writer outermost,
  // then the not-found reply; the guard sets 404 afterwards (no effect once a status was
  // written).
  Handler NotFound() const;

 private:
  const ServerSettings& settings_;
};

}  // namespace vantor::httpserver
