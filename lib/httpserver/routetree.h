// The path tree of one method: cleaned paths whose segments are literals or variables
// (":name"), each path leading to a route number.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vantor::httpserver {

class RouteTree final {
 public:
  // A variable binding of a match: (name without ":", segment), views into the tree and
  // into the matched path.
  using Binding = std::pair<std::string_view, std::string_view>;
  using Bindings = std::vector<Binding>;

  RouteTree();
  ~RouteTree();
  RouteTree(RouteTree&&) noexcept;
  RouteTree& operator=(RouteTree&&) noexcept;

  // Adds `route` under the cleaned path `path` (which begins with "/"). Error
  // "duplicated item for <path>" when that path already leads to a route.
  Error Add(std::string_view path, std::size_t route);

  // The route that the cleaned path `path` leads to, trying literal segments before
  // variables and backing up when a deeper segment fails. The bindings of the match are
  // appended to `bindings` (nothing is appended when there is no match).
  std::optional<std::size_t> Match(std::string_view path, Bindings& bindings) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace vantor::httpserver
