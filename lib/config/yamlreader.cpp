/*
 * Turns the events of a yaml-cpp parse into a configuration tree. ReadYamlDocument checks the
 * bytes, then runs the parser, which calls the builder for scalars, aliases and the start and end
 * of collections. Open collections wait as frames on a stack; a finished one becomes a node and
 * goes into the frame below it, or becomes the root if none is left. The builder reports failures
 * by throwing BuildError, which ReadYamlDocument turns into an Error together with the parser's
 * own exceptions.
 */
#include "lib/config/yamlreader.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/print.h"
#include "lib/base/utf8.h"
#include "lib/config/yamlscalar.h"

namespace vantor::config {
namespace {

// Bounds the work that merge keys can cause: every member copied in by a merge counts.
constexpr std::size_t kMaxMergedMembers = 1'000'000;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A failure found while building the tree; carries its own position.
struct BuildError {
  std::string message;
};

std::string Position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return Sprintf("line %d, column %d: ", mark.line + 1, mark.column + 1);
}

// Reads a string_view as a stream without copying it.
class ViewBuffer final : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    // The get area wants mutable pointers, hence the cast. It spans the whole text, so reading
    // past it is the end of the stream; the text must outlive the buffer.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// The text form of a mapping key.
std::string KeyText(const Node& key) {
  // Keys are compared after typing: plain yes and on both become "true" and count as the same key,
  // and a plain 0x10 becomes "16".
  if (key.kind() == Node::Kind::kBoolean) return key.boolean() ? "true" : "false";
  return key.text();  // texts, numbers, and nulls (already empty texts)
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  NodePtr TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(mark, Node::Text(""), anchor, /*is_merge_key=*/false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Add registers an anchor only once its node is complete, and a collection is complete only in
    // Close. In "&a [*a]" the alias therefore finds no entry.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      throw BuildError{"yaml: " + Position(mark) + "alias refers to a node that contains it"};
    Add(mark, it->second, YAML::NullAnchor, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The parser gives plain untagged scalars the tag "?", so a quoted "<<" is an ordinary key.
    // Add looks at the flag only when the scalar lands in key position.
    bool merge_key = tag == "?" && value == "<<";
    Add(mark, TypedScalar(mark, tag, value), anchor, merge_key);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, Node::Kind::kList, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, Node::Kind::kMapping, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // A list or mapping that has started but not ended. Lists use items, mappings the fields after
  // it; anchor and mark are kept because the node they belong to is made only in Close.
  struct Frame {
    Node::Kind kind;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::vector<NodePtr> items;
    std::vector<Node::Member> members;
    std::vector<NodePtr> merged;  // mappings named by "<<", in order
    bool has_key = false;
    bool key_is_merge = false;
    std::string key;
  };

  static NodePtr TypedScalar(const YAML::Mark& mark, const std::string& tag, const std::string& value) {
    if (tag == "?") {
      NodePtr node = ResolvePlainScalar(value);
      // Nulls are replaced here as in OnNull, so the builder puts no null node into the tree.
      return node->IsNull() ? Node::Text("") : node;
    }
    if (tag == "!") return Node::Text(value);
    std::string_view name = tag;
    if (name.substr(0, kTagPrefix.size()) == kTagPrefix) {
      name.remove_prefix(kTagPrefix.size());
      if (name == "str" || name == "binary" || name == "timestamp") return Node::Text(value);
      if (name == "null" && IsYamlNull(value)) return Node::Text("");
      if (name == "bool") {
        if (auto boolean = ReadYamlBoolean(value)) return Node::Boolean(*boolean);
      }
      if (name == "int") {
        if (auto integer = ReadYamlInteger(value)) return Node::Number(std::move(*integer));
      }
      if (name == "float") {
        // The integer reader goes first because ReadYamlFloat refuses digits without a dot or
        // exponent: !!float 3 is taken here as 3.
        if (auto number = ReadYamlInteger(value)) return Node::Number(std::move(*number));
        if (auto number = ReadYamlFloat(value)) return Node::Number(std::move(*number));
      }
      // A known tag whose value did not fit it ends here, such as !!int with abc.
      if (name == "null" || name == "bool" || name == "int" || name == "float") {
        throw BuildError{Sprintf("yaml: %scannot read %q as !!%s", Position(mark), value, name)};
      }
    }
    throw BuildError{Sprintf("yaml: %sunsupported tag %q", Position(mark), tag)};
  }

  void Open(const YAML::Mark& mark, Node::Kind kind, YAML::anchor_t anchor) {
    // The stack size is the current depth, so with 64 collections open the next one is refused
    // before it is pushed.
    if (frames_.size() >= static_cast<std::size_t>(kMaxNestingDepth)) {
      throw BuildError{Sprintf("yaml: %snesting deeper than %d levels", Position(mark), kMaxNestingDepth)};
    }
    frames_.push_back(Frame{kind, anchor, mark, {}, {}, {}, false, false, {}});
  }

  void Close() {
    // The frame must leave the stack before Add runs, since Add puts the finished node into
    // whatever frame is then on top, which has to be the parent.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    NodePtr node;
    if (frame.kind == Node::Kind::kList) {
      node = Node::List(std::move(frame.items));
    } else {
      node = Node::Mapping(Merged(frame));
    }
    Add(frame.mark, std::move(node), frame.anchor, false);
  }

  // The members of a mapping with its merge keys applied: its own keys win, then the
  // merged mappings in the order given. Node::Mapping keeps the last of equal keys, so
  // the lowest-ranked members come first.
  std::vector<Node::Member> Merged(Frame& frame) {
    if (frame.merged.empty()) return std::move(frame.members);
    std::vector<Node::Member> members;
    // With "<<: [A, B]" the result lists B's members, then A's, then the mapping's own. A key
    // found in all three takes the mapping's own value, and one found in A and B takes A's.
    for (auto it = frame.merged.rbegin(); it != frame.merged.rend(); ++it) {
      const auto& source = (*it)->members();
      // The count runs over the whole document and is not reset per mapping, so a chain of merges
      // that keeps growing its mappings also reaches the limit.
      merged_members_ += source.size();
      if (merged_members_ > kMaxMergedMembers) {
        throw BuildError{"yaml: " + Position(frame.mark) + "merge keys copy too many members"};
      }
      members.insert(members.end(), source.begin(), source.end());
    }
    for (auto& member : frame.members) members.push_back(std::move(member));
    return members;
  }

  // Several "<<" keys in one mapping append to the same list, so an earlier one outranks a later
  // one. A list nested inside the list of mappings is refused.
  void AddMergeSource(const YAML::Mark& mark, Frame& frame, const NodePtr& value) {
    auto wrong = [&] {
      return BuildError{"yaml: " + Position(mark) + "a merge key needs a mapping or a list of mappings"};
    };
    if (value->IsMapping()) {
      frame.merged.push_back(value);
      return;
    }
    if (!value->IsList()) throw wrong();
    for (const NodePtr& item : value->items()) {
      if (!item->IsMapping()) throw wrong();
      frame.merged.push_back(item);
    }
  }

  // Places a finished node: as the root, as a list element, or in a mapping alternately as key and
  // value, with has_key telling which is due. The anchor is stored first because the node is moved
  // away afterwards.
  void Add(const YAML::Mark& mark, NodePtr node, YAML::anchor_t anchor, bool is_merge_key) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    if (frames_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = frames_.back();
    if (top.kind == Node::Kind::kList) {
      top.items.push_back(std::move(node));
      return;
    }
    if (!top.has_key) {
      if (node->IsList() || node->IsMapping()) {
        throw BuildError{"yaml: " + Position(mark) + "a mapping key must be a scalar"};
      }
      top.has_key = true;
      top.key_is_merge = is_merge_key;
      top.key = KeyText(*node);
      return;
    }
    top.has_key = false;
    if (top.key_is_merge) {
      AddMergeSource(mark, top, node);
    } else {
      top.members.emplace_back(std::move(top.key), std::move(node));
    }
    // The key may have been moved from, so it is cleared to a known state.
    top.key.clear();
  }

  std::vector<Frame> frames_;
  std::map<YAML::anchor_t, NodePtr> anchors_;
  std::size_t merged_members_ = 0;
  NodePtr root_;
};

bool HasWideByteOrderMark(std::string_view text) noexcept {
  // The literals carry their length, which keeps the zero bytes of the UTF-32 mark; a plain C
  // string would end at the first. The little-endian UTF-32 mark begins with FF FE and is matched
  // by the second test.
  auto starts = [&](std::string_view bom) { return text.substr(0, bom.size()) == bom; };
  using namespace std::string_view_literals;
  return starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv) || starts("\x00\x00\xFE\xFF"sv);
}

// The position of the first byte that is not part of valid UTF-8, if any.
Error CheckUtf8(std::string_view text) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\n') {
        ++line;
        line_start = i + 1;
      }
      ++i;
      continue;
    }
    std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      // Columns count bytes, not characters: a bad byte after one two-byte letter at the start of
      // a line is at column 3.
      return Error(Sprintf("yaml: line %d, column %d: invalid UTF-8", line, i - line_start + 1));
    }
    i += length;
  }
  return {};
}

}  // namespace

Result<NodePtr> ReadYamlDocument(std::string_view text) {
  // Text with a UTF-16 or UTF-32 mark is not UTF-8, so the check is skipped and decoding is left
  // to the parser.
  if (!HasWideByteOrderMark(text)) {
    if (Error err = CheckUtf8(text)) return err;
  }
  ViewBuffer buffer(text);
  std::istream stream(&buffer);
  TreeBuilder builder;
  try {
    YAML::Parser parser(stream);
    parser.HandleNextDocument(builder);
  } catch (const BuildError& e) {
    return Error(e.message);
  } catch (const YAML::Exception& e) {
    return Error("yaml: " + Position(e.mark) + e.msg);
  }
  NodePtr root = builder.TakeRoot();
  if (!root || !root->IsMapping()) return Error("only map-like configs are supported");
  return root;
}

}  // namespace vantor::config
