#include "lib/httpserver/router.h"

#include <array>

#include "lib/base/pathclean.h"

namespace vantor::httpserver {

struct Router::Node {
  using Children = std::vector<std::pair<std::string, std::unique_ptr<Node>>>;

  Handler handler;
  Children literals;   // keyed by the segment text
  Children variables;  // keyed by the segment with its leading ":"

  Node* Child(std::string_view segment, bool create) {
    Children& children = segment.starts_with(':') ? variables : literals;
    for (auto& [key, child] : children)
      if (key == segment) return child.get();
    if (!create) return nullptr;
    children.emplace_back(std::string(segment), std::make_unique<Node>());
    return children.back().second.get();
  }
};

struct Router::Tree {
  std::string method;
  Node root;
};

namespace {

constexpr std::array<std::string_view, 7> kMethods = {"DELETE", "GET",  "HEAD", "OPTIONS",
                                                      "PATCH",  "POST", "PUT"};

// True when cleaning would leave `path` unchanged, so serving can skip the copy.
bool IsCleanRootedPath(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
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
  Tree* tree = nullptr;
  for (auto& t : trees_)
    if (t->method == method) tree = t.get();
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }

  Node* node = &tree->root;
  std::string_view rest = std::string_view(cleaned).substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    node = node->Child(segment, true);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (node->handler) return Error("duplicated item for " + cleaned);
  node->handler = std::move(handler);
  return Error();
}

void Router::SetNotFoundHandler(Handler handler) { not_found_ = std::move(handler); }
void Router::SetNotAllowedHandler(Handler handler) { not_allowed_ = std::move(handler); }

namespace {

// Matches `rest` (the path after a "/") below `node`: literal children first, then
// variables, backing up when a deeper segment fails. Bindings of the successful branch
// are left in `bindings`.
template <typename NodeT>
const Handler* MatchBelow(const NodeT& node, std::string_view rest, Router::Bindings& bindings) {
  if (rest.empty()) return node.handler ? &node.handler : nullptr;
  std::size_t slash = rest.find('/');
  std::string_view token = rest.substr(0, slash);
  bool last = slash == std::string_view::npos;
  std::string_view next = last ? std::string_view() : rest.substr(slash + 1);

  for (const auto& [key, child] : node.literals) {
    if (key != token) continue;
    if (last) {
      if (child->handler) return &child->handler;
    } else if (const Handler* h = MatchBelow(*child, next, bindings)) {
      return h;
    }
  }
  for (const auto& [key, child] : node.variables) {
    if (last) {
      if (!child->handler) continue;
      bindings.emplace_back(std::string_view(key).substr(1), token);
      return &child->handler;
    }
    std::size_t mark = bindings.size();
    bindings.emplace_back(std::string_view(key).substr(1), token);
    if (const Handler* h = MatchBelow(*child, next, bindings)) return h;
    bindings.resize(mark);
  }
  return nullptr;
}

}  // namespace

const Handler* Router::Find(std::string_view method, std::string_view path, Bindings& bindings) const {
  if (path.empty() || path.front() != '/') return nullptr;
  for (const auto& tree : trees_) {
    if (tree->method != method) continue;
    std::size_t mark = bindings.size();
    const Handler* h = MatchBelow(tree->root, path.substr(1), bindings);
    if (h == nullptr) bindings.resize(mark);
    return h;
  }
  return nullptr;
}

std::string Router::AllowedMethods(std::string_view method, std::string_view path) const {
  std::string allow;
  if (path.empty() || path.front() != '/') return allow;
  Bindings scratch;
  for (const auto& tree : trees_) {
    if (tree->method == method) continue;
    scratch.clear();
    if (MatchBelow(tree->root, path.substr(1), scratch) == nullptr) continue;
    if (!allow.empty()) allow.append(", ");
    allow.append(tree->method);
  }
  return allow;
}

asio::awaitable<void> Router::Serve(ReplyWriter& reply, Request& request) const {
  std::string_view path = request.Path();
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
      for (const auto& [name, value] : bindings) vars.emplace_back(std::string(name), std::string(value));
      request.SetVars(std::move(vars));
    }
    co_await (*handler)(reply, request);
    co_return;
  }

  std::string allow = AllowedMethods(request.Method(), path);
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
