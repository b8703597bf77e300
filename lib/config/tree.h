// The configuration tree: what a file reader produces and the record loader consumes.
//
// A node is null, a boolean, a number, a text, a list or a mapping. Numbers keep their
// decimal text; the field they are stored in decides how the text is converted. Nodes
// are immutable once built and shared by pointer, so a repeated YAML alias costs nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::config {

// The deepest nesting of lists and mappings a reader accepts; the top-level mapping is
// level 1. Deeper documents are rejected before they can exhaust the stack.
inline constexpr int kMaxNestingDepth = 64;

class Node;
using NodePtr = std::shared_ptr<const Node>;

class Node final {
 public:
  enum class Kind : unsigned char { kNull, kBoolean, kNumber, kText, kList, kMapping };
  using Member = std::pair<std::string, NodePtr>;

  static NodePtr Null();
  static NodePtr Boolean(bool value);
  // `text` is the number's decimal text, kept exactly as given.
  static NodePtr Number(std::string text);
  static NodePtr Text(std::string text);
  static NodePtr List(std::vector<NodePtr> items);
  // Members in any order; when a key repeats, the last member with that key wins.
  static NodePtr Mapping(std::vector<Member> members);

  Kind kind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::kNull; }
  bool IsMapping() const noexcept { return kind_ == Kind::kMapping; }
  bool IsList() const noexcept { return kind_ == Kind::kList; }

  // The boolean's value (false for other kinds).
  bool boolean() const noexcept { return boolean_; }
  // The text of a text node or the decimal text of a number (empty for other kinds).
  const std::string& text() const noexcept { return text_; }
  // The elements of a list (empty for other kinds).
  const std::vector<NodePtr>& items() const noexcept { return items_; }
  // The members of a mapping sorted by key, each key once (empty for other kinds).
  const std::vector<Member>& members() const noexcept { return members_; }

  // The value under `key` in a mapping (exact, case-sensitive match), or null when the
  // key is absent or this is not a mapping.
  const Node* Find(std::string_view key) const noexcept;

 private:
  explicit Node(Kind kind) : kind_(kind) {}

  Kind kind_;
  bool boolean_ = false;
  std::string text_;
  std::vector<NodePtr> items_;
  std::vector<Member> members_;
};

}  // namespace vantor::config
