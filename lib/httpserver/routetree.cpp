/*
 * Stores paths as a tree of segments and finds the route number for a path by depth-first search.
 * Add walks or creates one node per segment and puts the number on the last one; Match follows
 * literals first, then variables, undoing bindings on the way back. Both expect cleaned paths, so
 * neither handles doubled slashes or dots.
 */
#include "lib/httpserver/routetree.h"

namespace vantor::httpserver {

struct RouteTree::Node {
  using Children = std::vector<std::pair<std::string, std::unique_ptr<Node>>>;

  // Empty on a node that is only a step towards longer paths.
  std::optional<std::size_t> route;
  Children literals;   // keyed by the segment text
  // Variables of different names are separate children, so "/:a" and "/:b" can both be added;
  // matching tries them in the order added.
  Children variables;  // keyed by the segment with its leading ":"

  Node* Child(std::string_view segment) {
    Children& children = segment.starts_with(':') ? variables : literals;
    for (auto& [key, child] : children)
      if (key == segment) return child.get();
    children.emplace_back(std::string(segment), std::make_unique<Node>());
    return children.back().second.get();
  }
};

namespace {

// Matches `rest` (the path after a "/") below `node`.
template <typename NodeT>
std::optional<std::size_t> MatchBelow(const NodeT& node, std::string_view rest,
                                      RouteTree::Bindings& bindings) {
  // Reached for the path "/", whose route is on the root.
  if (rest.empty()) return node.route;
  std::size_t slash = rest.find('/');
  std::string_view token = rest.substr(0, slash);
  bool last = slash == std::string_view::npos;
  std::string_view next = last ? std::string_view() : rest.substr(slash + 1);

  for (const auto& [key, child] : node.literals) {
    if (key != token) continue;
    if (last) {
      // A literal without a route does not end the search: with "/a/b" and "/:x" added, "/a" goes
      // on to the variables and binds x to "a".
      if (child->route) return child->route;
    } else if (auto route = MatchBelow(*child, next, bindings)) {
      return route;
    }
  }
  for (const auto& [key, child] : node.variables) {
    if (last) {
      if (!child->route) continue;
      bindings.emplace_back(std::string_view(key).substr(1), token);
      return child->route;
    }
    std::size_t mark = bindings.size();
    bindings.emplace_back(std::string_view(key).substr(1), token);
    if (auto route = MatchBelow(*child, next, bindings)) return route;
    // Drops this variable and anything bound below it, so the next candidate starts from the same
    // bindings.
    bindings.resize(mark);
  }
  return std::nullopt;
}

}  // namespace

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Node to
// delete it. A tree that was moved from has no root and must not be used.
RouteTree::~RouteTree() = default;
RouteTree::RouteTree(RouteTree&&) noexcept = default;
RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

Error RouteTree::Add(std::string_view path, std::size_t route) {
  Node* node = root_.get();
  // For "/" nothing is left, so the loop is skipped and the route goes on the root.
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    node = node->Child(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // A duplicate means that every node of the path existed already, so the tree is unchanged.
  if (node->route) return Error("duplicated item for " + std::string(path));
  node->route = route;
  return Error();
}

std::optional<std::size_t> RouteTree::Match(std::string_view path, Bindings& bindings) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::size_t mark = bindings.size();
  auto route = MatchBelow(*root_, path.substr(1), bindings);
  if (!route) bindings.resize(mark);
  return route;
}

}  // namespace vantor::httpserver
