// A compact text of a configuration tree for test expectations: numbers bare, texts in
// double quotes, lists in [], mappings in {} with keys in sorted order.
#pragma once

#include <string>

#include "lib/config/tree.h"

namespace vantor::config {

inline std::string Dump(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBoolean:
      return node.boolean() ? "true" : "false";
    case Node::Kind::kNumber:
      return node.text();
    case Node::Kind::kText:
      return "\"" + node.text() + "\"";
    case Node::Kind::kList: {
      std::string out = "[";
      for (const auto& item : node.items()) out += (out.size() > 1 ? "," : "") + Dump(*item);
      return out + "]";
    }
    case Node::Kind::kMapping: {
      std::string out = "{";
      for (const auto& [key, value] : node.members()) {
        out += (out.size() > 1 ? "," : "") + key + ":" + Dump(*value);
      }
      return out + "}";
    }
  }
  return "?";
}

}  // namespace vantor::config
