// Large classification trees for tests, and a plain rendering of their JSON reply that
// shares no code with the gateway's writer: the bytes a reply must have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/pb/vantor.pb.h"

namespace vantor::testtree {

// A tree of about `nodes` nodes, up to three levels deep, the same for the same
// arguments. Names are valid UTF-8 with every character the JSON writer treats
// specially (quotes, backslashes, control characters, "<", ">", "&", U+2028, U+2029,
// Chinese text); some names are long runs of "<" (six bytes each once escaped), so the
// reply needs more room than its size hint. Ids and pids take every sign and width,
// zero included (left out of the JSON), as do empty names and leaves.
inline ClassifyResp Generate(std::size_t nodes, std::uint64_t seed = 1) {
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 17;
  };
  static constexpr std::string_view kPieces[] = {
      "食品饮料", " Goods ", "&", "<b>", "\"q\"", "\\", "\n", "\t", "\x01", "\x1f", "\u2028",
      "\u2029",   "café",    "é", "🎁",   "A",     "0",  " ",  "/",  "'",    "}",    "]",
  };
  auto name = [&] {
    std::string text;
    const std::uint64_t kind = next() % 50;
    if (kind == 0) return text;                                   // empty: no "name"
    if (kind == 1) return std::string(200 + next() % 2000, '<');  // escapes to six times its size
    for (std::uint64_t n = 1 + next() % 8; n > 0; --n) text += kPieces[next() % std::size(kPieces)];
    return text;
  };
  auto number = [&]() -> std::int64_t {
    switch (next() % 6) {
      case 0:
        return 0;
      case 1:
        return -static_cast<std::int64_t>(next() % 1000);
      case 2:
        return INT64_MAX - static_cast<std::int64_t>(next() % 3);
      case 3:
        return INT64_MIN + static_cast<std::int64_t>(next() % 3);
      default:
        return static_cast<std::int64_t>(next());
    }
  };
  auto fill = [&](Classify& node) {
    node.set_id(number());
    node.set_pid(number());
    node.set_name(name());
  };

  ClassifyResp tree;
  tree.set_error_msg("success <&>");
  tree.set_error_status(static_cast<std::int64_t>(next() % 3) - 1);
  std::size_t made = 0;
  while (made < nodes) {
    Classify& top = *tree.add_classify();
    fill(top);
    ++made;
    for (std::uint64_t i = next() % 40; i > 0 && made < nodes; --i) {
      Classify& middle = *top.add_good();
      fill(middle);
      ++made;
      for (std::uint64_t j = next() % 4; j > 0 && made < nodes; --j) {
        fill(*middle.add_good());
        ++made;
      }
    }
  }
  return tree;
}

namespace detail {

inline void AppendString(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

inline void AppendNodes(std::string& out, const google::protobuf::RepeatedPtrField<Classify>& nodes) {
  out += '[';
  for (int i = 0; i < nodes.size(); ++i) {
    const Classify& node = nodes[i];
    if (i > 0) out += ',';
    std::string fields;
    auto field = [&fields](const char* key) {
      if (!fields.empty()) fields += ',';
      fields += '"';
      fields += key;
      fields += "\":";
    };
    if (node.good_size() > 0) {
      field("good");
      AppendNodes(fields, node.good());
    }
    if (node.id() != 0) {
      field("id");
      fields += std::to_string(node.id());
    }
    if (!node.name().empty()) {
      field("name");
      AppendString(fields, node.name());
    }
    if (node.pid() != 0) {
      field("pid");
      fields += std::to_string(node.pid());
    }
    out += '{' + fields + '}';
  }
  out += ']';
}

}  // namespace detail

// The JSON of `tree` as the "data" of a reply.
inline std::string ReferenceJson(const ClassifyResp& tree) {
  std::string fields;
  auto field = [&fields](const char* key) {
    if (!fields.empty()) fields += ',';
    fields += '"';
    fields += key;
    fields += "\":";
  };
  if (!tree.error_msg().empty()) {
    field("error_msg");
    detail::AppendString(fields, tree.error_msg());
  }
  if (tree.error_status() != 0) {
    field("error_status");
    fields += std::to_string(tree.error_status());
  }
  if (tree.classify_size() > 0) {
    field("classify");
    detail::AppendNodes(fields, tree.classify());
  }
  return '{' + fields + '}';
}

// The whole reply body the gateway sends for `tree`.
inline std::string ReferenceEnvelope(const ClassifyResp& tree) {
  return R"({"error_code":1,"error_msg":"","data":)" + ReferenceJson(tree) + "}";
}

}  // namespace vantor::testtree
