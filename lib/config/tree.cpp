/*
 * Builds immutable configuration nodes and looks up mapping members by key. The factories fill a
 * node while it is still mutable and hand it out as a pointer to const, so holders can share it
 * without copies. Mapping sorts and deduplicates its members, and Find depends on that order for
 * its binary search.
 */
#include "lib/config/tree.h"

#include <algorithm>

namespace vantor::config {

NodePtr Node::Null() {
  static const NodePtr null(new Node(Kind::kNull));
  return null;
}

NodePtr Node::Boolean(bool value) {
  auto node = std::shared_ptr<Node>(new Node(Kind::kBoolean));
  node->boolean_ = value;
  return node;
}

NodePtr Node::Number(std::string text) {
  auto node = std::shared_ptr<Node>(new Node(Kind::kNumber));
  node->text_ = std::move(text);
  return node;
}

NodePtr Node::Text(std::string text) {
  auto node = std::shared_ptr<Node>(new Node(Kind::kText));
  node->text_ = std::move(text);
  return node;
}

NodePtr Node::List(std::vector<NodePtr> items) {
  auto node = std::shared_ptr<Node>(new Node(Kind::kList));
  node->items_ = std::move(items);
  return node;
}

NodePtr Node::Mapping(std::vector<Member> members) {
  auto node = std::shared_ptr<Node>(new Node(Kind::kMapping));
  // A stable sort keeps equal keys in document order, so the last of them is the one kept.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  std::vector<Member> unique;
  unique.reserve(members.size());
  for (auto& member : members) {
    // Equal keys are neighbours after the sort: a=1, b=2, a=3 becomes a=1, a=3, b=2, and the
    // second a overwrites the first, leaving a=3, b=2.
    if (!unique.empty() && unique.back().first == member.first) {
      unique.back().second = std::move(member.second);
    } else {
      unique.push_back(std::move(member));
    }
  }
  node->members_ = std::move(unique);
  return node;
}

const Node* Node::Find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  // lower_bound may stop at a larger key, so equality is tested too.
  if (it == members_.end() || it->first != key) return nullptr;
  return it->second.get();
}

}  // namespace vantor::config
