// Shared body of the configuration fuzz targets: read a document, check the tree, map it
// onto the gateway's Config. Any crash, sanitizer report or broken check is a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/internal/config/config.h"
#include "lib/config/loader.h"
#include "lib/config/tree.h"

namespace vantor::fuzz {

[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "broken check: %s\n", what);
  std::abort();
}

// Every path from the top is at most kMaxNestingDepth collections deep. Shared nodes are
// visited once, so repeated aliases cost nothing.
inline void CheckDepth(const config::Node& root) {
  struct Item {
    const config::Node* node;
    int depth;
  };
  std::unordered_set<const config::Node*> seen;
  std::vector<Item> stack{{&root, 1}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.depth > config::kMaxNestingDepth) Broken("tree deeper than the nesting limit");
    if (!seen.insert(item.node).second) continue;
    for (const auto& child : item.node->items()) {
      if (child->IsList() || child->IsMapping()) stack.push_back({child.get(), item.depth + 1});
    }
    for (const auto& [key, child] : item.node->members()) {
      if (child->IsList() || child->IsMapping()) stack.push_back({child.get(), item.depth + 1});
    }
  }
}

template <typename Reader>
int FuzzDocument(const std::uint8_t* data, std::size_t size, Reader read) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = read(text);
  if (!tree.ok()) {
    if (tree.error().message().empty()) Broken("a failure without a message");
    return 0;
  }
  if (!tree.value()->IsMapping()) Broken("a document that is not a mapping");
  CheckDepth(*tree.value());
  config::Config conf;
  (void)config::MapRecord(*tree.value(), config::ConfigSchema(), conf);
  return 0;
}

}  // namespace vantor::fuzz
