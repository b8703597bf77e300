/*
 * Parses JSON text with RapidJSON's event reader and builds a configuration tree from the events.
 * The reader calls the builder for each value; containers being read wait on a stack of frames,
 * and a finished container is added to the frame beneath it or becomes the root. A false return
 * from a builder method stops the parse, with the reason left in the builder. The caller then
 * wraps that reason, or the parser's own, together with the input text.
 */
#include "lib/config/jsonreader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <utility>
#include <vector>

#include "lib/base/print.h"

namespace vantor::config {
namespace {

// Builds the tree from the parser's events with an explicit stack, so deep input cannot
// recurse; stops the parse (returns false) on too deep a nesting or a wrong root kind.
class TreeBuilder final : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(Node::Kind root_kind) : root_kind_(root_kind) {}

  bool Null() { return Add(Node::Null()); }
  bool Bool(bool value) { return Add(Node::Boolean(value)); }
  // The parser calls this in place of its typed number events because numbers are requested as
  // strings, so no precision is lost before the field's type is known.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Add(Node::Number(std::string(text, length)));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Add(Node::Text(std::string(text, length)));
  }
  // The key waits in the object's own frame until its value is complete. A nested container gets a
  // frame of its own, so it cannot overwrite the key.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    frames_.back().key.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(Node::Kind::kMapping); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Node::Kind::kList); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  NodePtr TakeRoot() { return std::move(root_); }
  const std::string& failure() const noexcept { return failure_; }

 private:
  struct Frame {
    Node::Kind kind;
    std::vector<NodePtr> items;
    std::vector<Node::Member> members;
    std::string key;
  };

  static std::string_view JsonKindName(Node::Kind kind) noexcept {
    switch (kind) {
      case Node::Kind::kMapping:
        return "an object";
      case Node::Kind::kList:
        return "an array";
      case Node::Kind::kText:
        return "a string";
      case Node::Kind::kNumber:
        return "a number";
      case Node::Kind::kBoolean:
        return "a boolean";
      case Node::Kind::kNull:
        break;
    }
    return "null";
  }

  // Consulted only while no frame is open. With an array expected, an opening brace fails at once
  // with "expected an array, found an object".
  bool RootAllowed(Node::Kind kind) {
    if (kind == root_kind_ || kind == Node::Kind::kNull) return true;
    failure_ = Sprintf("expected %s, found %s", JsonKindName(root_kind_), JsonKindName(kind));
    return false;
  }

  bool Open(Node::Kind kind) {
    if (frames_.empty() && !RootAllowed(kind)) return false;
    // The root container counts as the first level, and the check precedes the push, so the stack
    // never holds more than kMaxNestingDepth frames.
    if (frames_.size() >= static_cast<std::size_t>(kMaxNestingDepth)) {
      failure_ = Sprintf("nesting deeper than %d levels", kMaxNestingDepth);
      return false;
    }
    frames_.push_back(Frame{kind, {}, {}, {}});
    return true;
  }

  bool Close() {
    // The frame must leave the stack before Add runs, since Add attaches the node to whichever
    // frame is on top, which has to be the parent.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return Add(frame.kind == Node::Kind::kMapping ? Node::Mapping(std::move(frame.members))
                                                  : Node::List(std::move(frame.items)));
  }

  bool Add(NodePtr node) {
    if (frames_.empty()) {
      if (!RootAllowed(node->kind())) return false;
      root_ = std::move(node);
      return true;
    }
    Frame& top = frames_.back();
    if (top.kind == Node::Kind::kMapping) {
      top.members.emplace_back(std::move(top.key), std::move(node));
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      top.key.clear();
    } else {
      top.items.push_back(std::move(node));
    }
    return true;
  }

  Node::Kind root_kind_;
  std::vector<Frame> frames_;
  NodePtr root_;
  std::string failure_;
};

Result<NodePtr> ReadJsonRoot(std::string_view text, Node::Kind root_kind) {
  // The iterative flag keeps the parser itself off the call stack for nested input, and the stop
  // flag makes it ignore text after the first value.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder builder(root_kind);
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    // A stop requested by the builder reaches here as a generic termination error, so the
    // builder's own reason takes precedence.
    if (!builder.failure().empty()) return DecodingError(text, builder.failure());
    std::string_view reason = rapidjson::GetParseError_En(result.Code());
    // The library's messages end in a period, which would otherwise stand before the offset:
    // "Invalid value." becomes "Invalid value at offset 5".
    if (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
    return DecodingError(text, Sprintf("%s at offset %d", reason, result.Offset()));
  }
  NodePtr root = builder.TakeRoot();
  // A successful parse has delivered exactly one root value, so root is set here; empty input has
  // already returned as a parse error.
  if (root->IsNull()) {
    return root_kind == Node::Kind::kMapping ? Node::Mapping({}) : Node::List({});
  }
  return root;
}

}  // namespace

Error DecodingError(std::string_view text, std::string_view reason) {
  std::string message;
  message.reserve(text.size() + reason.size() + 20);
  message.append("string: `").append(text).append("`, error: `").append(reason).append("`");
  return Error(std::move(message));
}

Result<NodePtr> ReadJsonDocument(std::string_view text) { return ReadJsonRoot(text, Node::Kind::kMapping); }

Result<NodePtr> ReadJsonArray(std::string_view text) { return ReadJsonRoot(text, Node::Kind::kList); }

}  // namespace vantor::config
