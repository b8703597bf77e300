// The router: the one handler of the listener.
//
// Routes are registered per method under their cleaned path; a path segment beginning
// with ":" is a variable that matches any one segment. Matching tries literal segments
// before variables and backs up when a deeper segment fails. Registration happens before
// serving; afterwards the router is only read and needs no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/routetree.h"

namespace vantor::httpserver {

class Router final {
 public:
  // Variable bindings found by Find: (name without ":", segment), views into the router
  // and into the path given to Find.
  using Bindings = RouteTree::Bindings;

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` under `method` and the cleaned `path`. Errors: "not a valid http
  // method" (method not one of DELETE GET HEAD OPTIONS PATCH POST PUT, case-sensitive),
  // "path must begin with '/'", "duplicated item for <cleaned path>".
  Error Register(std::string_view method, std::string_view path, Handler handler);
  // Runs for requests whose path matches no route under any method. Without one the
  // router answers 404 "404 page not found" itself.
  void SetNotFoundHandler(Handler handler);
  // Runs for requests whose path matches a route only under other methods. Without one
  // the router answers 405 with an "Allow" header listing those methods.
  void SetNotAllowedHandler(Handler handler);

  // Handles one request: runs the matched route's handler with the path variables bound
  // into the request, or the 405 / not-found answer.
  asio::awaitable<void> Serve(ReplyWriter& reply, Request& request) const;

  // The handler registered under `method` that matches the already cleaned `path`, with
  // its bindings appended to `bindings`; null when none matches.
  const Handler* Find(std::string_view method, std::string_view path, Bindings& bindings) const;
  // The methods other than `method` whose routes match the cleaned `path`, joined by
  // ", "; empty when there are none.
  std::string AllowedMethods(std::string_view method, std::string_view path) const;

 private:
  struct MethodTree {
    std::string method;
    RouteTree tree;
  };
  std::vector<MethodTree> trees_;
  std::vector<Handler> handlers_;  // indexed by the route numbers in the trees
  Handler not_found_;
  Handler not_allowed_;
};

}  // namespace vantor::httpserver
