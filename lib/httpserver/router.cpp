/*
 * Dispatches a request by method and cleaned path. Each method has its own tree, which maps a path
 * to a number, and that number indexes the shared list of handlers. Serving cleans the path if
 * needed, looks in the tree of the request's method, and only after a miss asks the other trees,
 * which separates a 405 from a 404. Registration changes the trees and the list without a lock, so
 * it must be finished before requests are served.
 */
#include "lib/httpserver/router.h"

#include <array>

#include "lib/base/pathclean.h"

namespace vantor::httpserver {

namespace {

constexpr std::array<std::string_view, 7> kMethods = {"DELETE", "GET",  "HEAD", "OPTIONS",
                                                      "PATCH",  "POST", "PUT"};

// True when cleaning would leave `path` unchanged, so serving can skip the copy.
bool IsCleanRootedPath(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  // The root has already returned, so a slash at the end means an unclean path here.
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // In "/a//b" the second segment is empty, so the path goes through CleanPath.
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Error Router::Register(std::string_view method, std::string_view path, Handler handler) {
  bool known = false;
  for (std::string_view m : kMethods) known = known || m == method;
  if (!known) return Error("not a valid http method");
  if (path.empty() || path.front() != '/') return Error("path must begin with '/'");

  std::string cleaned = CleanPath(path);
  MethodTree* tree = nullptr;
  for (auto& t : trees_)
    if (t.method == method) tree = &t;
  // The pointer is good only until another tree is added, since growing the vector moves its
  // elements.
  if (tree == nullptr) tree = &trees_.emplace_back(MethodTree{std::string(method), RouteTree()});
  // The handler's future index is stored first, and the handler is appended only on success, so a
  // refused duplicate leaves the numbers in step.
  if (Error e = tree->tree.Add(cleaned, handlers_.size())) return e;
  handlers_.push_back(std::move(handler));
  return Error();
}

void Router::SetNotFoundHandler(Handler handler) { not_found_ = std::move(handler); }
void Router::SetNotAllowedHandler(Handler handler) { not_allowed_ = std::move(handler); }

const Handler* Router::Find(std::string_view method, std::string_view path, Bindings& bindings) const {
  for (const auto& t : trees_) {
    if (t.method != method) continue;
    // Register keeps one tree per method, so a miss here is final. Methods are compared exactly:
    // HEAD does not fall back to a GET route.
    auto route = t.tree.Match(path, bindings);
    return route ? &handlers_[*route] : nullptr;
  }
  return nullptr;
}

std::string Router::AllowedMethods(std::string_view method, std::string_view path) const {
  std::string allow;
  Bindings scratch;
  for (const auto& t : trees_) {
    if (t.method == method) continue;
    // Match appends its bindings, which are of no use here, so they are dropped before each tree.
    scratch.clear();
    if (!t.tree.Match(path, scratch)) continue;
    if (!allow.empty()) allow.append(", ");
    allow.append(t.method);
  }
  return allow;
}

asio::awaitable<void> Router::Serve(ReplyWriter& reply, Request& request) const {
  std::string_view path = request.Path();
  // Declared at this level because `path`, and the bindings taken from it, may be views into it.
  std::string cleaned;
  if (!IsCleanRootedPath(path)) {
    cleaned = CleanPath(path);
    path = cleaned;
  }

  Bindings bindings;
  if (const Handler* handler = Find(request.Method(), path, bindings)) {
    if (!bindings.empty()) {
      PathVars vars;
      vars.reserve(bindings.size());
      // The names and values are copied into strings, as the views point into the router and into
      // a path that may be local to this call.
      for (const auto& [name, value] : bindings) vars.emplace_back(std::string(name), std::string(value));
      request.SetVars(std::move(vars));
    }
    co_await (*handler)(reply, request);
    co_return;
  }

  std::string allow = AllowedMethods(request.Method(), path);
  // Methods appear in the order in which their first routes were registered.
  if (!allow.empty()) {
    if (not_allowed_) {
      co_await not_allowed_(reply, request);
      co_return;
    }
    reply.Header().Set("Allow", allow);
    reply.WriteHeader(405);
    co_return;
  }

  if (not_found_) {
    co_await not_found_(reply, request);
    co_return;
  }
  reply.Header().Set("Content-Type", "text/plain; charset=utf-8");
  reply.Header().Set("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(404);
  co_await reply.Write("404 page not found\n");
}

}  // namespace vantor::httpserver
