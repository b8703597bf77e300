// Fuzz target of the HTTP/1.x request parser and the route tree: the input is a byte
// stream from a client, fed to the parser in uneven pieces as a connection would; every
// request found is matched against a route set, and its path is added to a tree of its
// own and matched again. Any crash, sanitizer report or broken check is a finding.
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/pathclean.h"
#include "lib/httpserver/requestparser.h"
#include "lib/httpserver/routetree.h"

namespace {

using vantor::httpserver::RequestHead;
using vantor::httpserver::RequestParser;
using vantor::httpserver::RouteTree;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "broken check: %s\n", what);
  std::abort();
}

const RouteTree& Routes() {
  static const RouteTree* tree = [] {
    auto* t = new RouteTree();
    const char* paths[] = {
        "/",      "/vantor/getBaseGoodsStandClassify", "/a/:id", "/a/b", "/a/:x/c", "/a/b/d", "/k/:p/:q",
        "/k/:p/z"};
    std::size_t n = 0;
    for (const char* p : paths)
      if (t->Add(p, n++)) Broken("fixed routes register");
    return t;
  }();
  return *tree;
}

void CheckRouting(std::string_view decoded_path) {
  std::string cleaned = vantor::CleanPath(decoded_path);
  if (decoded_path.starts_with('/') && (cleaned.empty() || cleaned.front() != '/'))
    Broken("clean keeps the root");
  if (vantor::CleanPath(cleaned) != cleaned) Broken("clean is idempotent");
  RouteTree::Bindings bindings;
  auto route = Routes().Match(cleaned, bindings);
  if (!route && !bindings.empty()) Broken("no bindings without a match");
  for (const auto& [name, value] : bindings)
    if (value.find('/') != std::string_view::npos) Broken("a variable binds one segment");

  if (!cleaned.starts_with('/')) return;
  RouteTree own;
  if (own.Add(cleaned, 7)) Broken("a first route registers");
  if (!own.Add(cleaned, 8)) Broken("the same path twice is a duplicate");
  bindings.clear();
  if (own.Match(cleaned, bindings) != std::optional<std::size_t>(7))
    Broken("a registered path matches itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte sets the piece size, so the parser sees the stream cut in many ways.
  std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input.front()) % 64;
  if (!input.empty()) input.remove_prefix(1);

  std::string buffer;  // received and not yet parsed, like a connection's input buffer
  std::size_t fed = 0;
  auto feed = [&]() -> bool {
    if (fed >= input.size()) return false;
    std::size_t n = std::min(piece, input.size() - fed);
    buffer.append(input.substr(fed, n));
    fed += n;
    return true;
  };

  for (int requests = 0; requests < 16; ++requests) {
    auto head = std::make_unique<RequestHead>();
    RequestParser parser(*head);
    boost::beast::error_code ec;
    // Header.
    while (!parser.is_header_done()) {
      if (buffer.empty() && !feed()) return 0;
      std::size_t used = parser.Feed(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
      if (used > buffer.size()) Broken("put consumes what it was given at most");
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::need_more) {
        if (buffer.size() > vantor::httpserver::kMaxHeaderBytes + 1024) Broken("header limit holds");
        if (!feed()) return 0;
        continue;
      }
      if (ec) {
        parser.NoteError(ec);
        int status = parser.RefusalStatus();
        if (status != 400 && status != 417 && status != 431 && status != 501) Broken("refusal status");
        return 0;
      }
    }
    if (head->chunked && head->content_length != -1) Broken("chunked bodies declare no length");
    if (!head->target.empty() && head->target.front() == '/' && !head->raw_query.empty() &&
        head->target.find('?') == std::string::npos)
      Broken("a query comes from the target");
    CheckRouting(head->path);

    // Body, into a small sink.
    char sink[37];
    std::uint64_t body_bytes = 0;
    while (!parser.is_done()) {
      if (buffer.empty() && !feed()) return 0;
      parser.SetSink(sink);
      std::size_t used = parser.Feed(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
      if (parser.Copied() > sizeof sink) Broken("the sink is never overrun");
      body_bytes += parser.Copied();
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::need_more) {
        if (!feed()) return 0;
        continue;
      }
      if (ec) return 0;  // bad framing ends the connection
    }
    if (head->content_length >= 0 && body_bytes != static_cast<std::uint64_t>(head->content_length))
      Broken("a declared body is read exactly");
  }
  return 0;
}
